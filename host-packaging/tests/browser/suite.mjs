// Drives the administration page in Debian's chromium. Started by browser_test.cpp with the
// two servers' ports and setup tokens; asks it for backend changes over standard output.
// Prints a line per check; any failed check, page error, console error or CSP violation
// fails the run.
import { chromium } from "playwright-core";
import { createInterface } from "node:readline";
import http from "node:http";
import path from "node:path";

const settings = JSON.parse(process.argv[2]);
const BOUND = 30000; // generous waits for events; nothing here measures speed
const failures = [];

const answers = createInterface({ input: process.stdin });
const pending = [];
answers.on("line", (line) => pending.shift()?.(line));

// Asks browser_test.cpp for a change on one of the servers; resolves with its answer line.
function ask(command) {
  return new Promise((resolve) => {
    pending.push(resolve);
    process.stdout.write(JSON.stringify(command) + "\n");
  });
}

// Publishes a backend state (and optionally the host view) on one of the servers.
function backend(host, state, view) { return ask({ do: "publish", host, state, view }); }

function say(text) { process.stdout.write(text + "\n"); }

async function check(name, body) {
  try {
    await body();
    say("ok   " + name);
  } catch (error) {
    failures.push(name);
    say("FAIL " + name + ": " + (error && error.message ? error.message.split("\n")[0] : String(error)));
  }
}

function expectEqual(actual, expected, what) {
  if (actual !== expected) throw new Error(what + ": expected " + JSON.stringify(expected) + ", got " + JSON.stringify(actual));
}

// Failed HTTP answers and refused connections are part of the flows under test (401 before
// sign-in, the error table); chromium logs each as a console error, which is not a page fault.
// The same holds for a live stream whose upgrade the host refuses for an ended session.
const EXPECTED_CONSOLE =
  /^(Failed to load resource: |WebSocket connection to '\S+\/api\/live' failed: HTTP Authentication failed; no valid credentials available$)/;
const SESSION_ENDED = "Your session has ended. Please sign in with your administration password.";
// This suite's hosts run from the checkout's build tree, where `make run` prints a fresh link.
const FRESH_LINK_COMMAND = "make run";
const PENDING_WITH_COMMAND = "Finish administration setup with a fresh setup link: stop Vantorel on the computer that " +
  "runs it, run the command below there and open the setup address it prints.";
const ACCOUNT_HOSTS_URL = "https://vantorel.example/account/hosts";

function watch(page, label) {
  page.on("console", (message) => {
    if (message.type() !== "error" || EXPECTED_CONSOLE.test(message.text())) return;
    failures.push(label + " console error");
    say("FAIL " + label + " console error: " + message.text());
  });
  page.on("pageerror", (error) => {
    failures.push(label + " page error");
    say("FAIL " + label + " page error: " + error.message);
  });
  return page;
}

async function visible(page, selector) {
  await page.locator(selector).waitFor({ state: "visible", timeout: BOUND });
}

async function textOf(page, selector) { return (await page.locator(selector).textContent()) ?? ""; }

async function waitText(page, selector, text) {
  await page.waitForFunction(([s, t]) => document.querySelector(s)?.textContent === t, [selector, text], { timeout: BOUND });
}

// The device list shown empty: its text alone stays from an earlier empty list while hidden.
async function emptyList(page) {
  await page.waitForFunction((text) => {
    const empty = document.querySelector("#device-list-empty");
    return empty !== null && !empty.hidden && empty.textContent === text;
  }, "No devices are allowed on this host yet. Choose Add device to pair your first one.", { timeout: BOUND });
}

// The session's CSRF token the page keeps in its origin's storage.
const TOKEN_KEY = "vantorel-admin-csrf";
async function tokenOf(page) { return page.evaluate((key) => localStorage.getItem(key), TOKEN_KEY); }

// A read as the page makes it, from the page's origin with the token it keeps.
async function hostRead(page, path) {
  return page.evaluate(([where, key]) => fetch(where, { cache: "no-store",
    headers: { "x-vantorel-csrf": localStorage.getItem(key) ?? "" } }).then((answer) => answer.json()), [path, TOKEN_KEY]);
}

// A request from a plain process that poses as the page (any Host, Origin and Cookie it likes).
function plainRequest(port, where, headers, body) {
  return new Promise((resolve, reject) => {
    const request = http.request({ host: "127.0.0.1", port, path: where, method: body === undefined ? "GET" : "POST",
      headers: { host: "127.0.0.1:" + port, origin: "http://127.0.0.1:" + port,
        ...(body === undefined ? {} : { "content-type": "application/json" }), ...headers } }, (answer) => {
      let text = "";
      answer.on("data", (chunk) => { text += chunk; });
      answer.on("end", () => resolve({ status: answer.statusCode, text, headers: answer.headers }));
    });
    request.on("error", reject);
    request.end(body);
  });
}

async function shot(page, name) {
  await page.screenshot({ path: path.join(settings.screenshots, name + ".png"), fullPage: true });
}

const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
    "--disable-component-update", "--disable-sync"],
});

// Records every CSP violation the page reports, for the checks at the end.
const CSP_PROBE = () => {
  window.__violations = [];
  document.addEventListener("securitypolicyviolation", (event) => {
    window.__violations.push(event.violatedDirective + " " + event.blockedURI);
  });
};

async function noViolations(page, label) {
  const violations = await page.evaluate(() => window.__violations ?? []);
  if (violations.length) {
    failures.push(label + " CSP");
    say("FAIL " + label + " CSP violations: " + violations.join(", "));
  }
}

try {
  // ---- the password path ----
  const base = "http://127.0.0.1:" + settings.protected.port;
  const context = await browser.newContext();
  await context.addInitScript(CSP_PROBE);
  const page = watch(await context.newPage(), "first tab");
  const setupPosts = [];
  page.on("request", (request) => { if (request.url().endsWith("/api/setup/password")) setupPosts.push(request); });

  await check("a page opened without a setup link while setup is pending shows the command that prints one", async () => {
    await backend("protected", "stopped", { account_linked: false });
    const bare = watch(await context.newPage(), "pending tab");
    await bare.goto(base + "/");
    await visible(bare, "#setup-pending-panel");
    await waitText(bare, "#setup-pending-text", PENDING_WITH_COMMAND);
    await visible(bare, "#setup-command");
    expectEqual(await textOf(bare, "#setup-command"), FRESH_LINK_COMMAND, "the command shown");
    await bare.close();
  });

  await check("first run shows the setup form and drops the token from the address and history", async () => {
    await page.goto(base + "/#setup=" + settings.protected.token);
    await visible(page, "#setup-panel");
    // The rule is stated before anything is typed.
    await visible(page, "#setup-password-rule");
    expectEqual(await textOf(page, "#setup-password-rule"), "Use at least 12 characters.", "the password rule");
    expectEqual(await page.evaluate(() => location.hash), "", "the address fragment");
    const session = await context.newCDPSession(page);
    const { entries } = await session.send("Page.getNavigationHistory");
    await session.detach();
    const kept = entries.filter((entry) => entry.url.includes(settings.protected.token));
    expectEqual(kept.length, 0, "history entries holding the token");
    if (!entries.some((entry) => entry.url === base + "/")) throw new Error("no history entry for the page itself");
    await shot(page, "setup");
  });

  await check("setup refuses differing and short passwords without a request", async () => {
    await page.fill("#setup-password", "correct horse battery");
    await page.fill("#setup-repeat", "correct horse batterx");
    await page.click("#setup-form button[type=submit]");
    await waitText(page, "#setup-error", "The two passwords differ. Type the same password twice.");
    await page.fill("#setup-password", "elevenchars");
    await page.fill("#setup-repeat", "elevenchars");
    await page.click("#setup-form button[type=submit]");
    const tooShort = await page.evaluate(() => document.getElementById("setup-password").validity.tooShort);
    expectEqual(tooShort, true, "the short password's validity");
    expectEqual(setupPosts.length, 0, "setup requests sent");
  });

  await check("setup with a password opens the host panel", async () => {
    await page.fill("#setup-password", "correct horse battery");
    await page.fill("#setup-repeat", "correct horse battery");
    await page.click("#setup-form button[type=submit]");
    await visible(page, "#host-panel");
    await waitText(page, "#notice", "Your administration password is set. Use it to sign in here and from your home network.");
    await visible(page, "#sign-out");
    expectEqual(await page.inputValue("#setup-password"), "", "the password field after sending");
    expectEqual(await textOf(page, "#status-title"), "Link this host to your Vantorel account to start.", "status title");
    // The device card's gate links to the account's host list.
    await page.waitForFunction((text) => document.getElementById("device-help").textContent.startsWith(text),
      "Link this host to your Vantorel account before adding a device.", { timeout: BOUND });
    expectEqual(await page.getAttribute("#device-help a", "href"), ACCOUNT_HOSTS_URL, "the gate's link");
    // Where to come back, as it exists here: the page's address and the command that starts the host.
    await waitText(page, "#lifecycle", "Stopping the VPN leaves this administration page available at " + base +
      ". When the host is not running, start it again with " + FRESH_LINK_COMMAND + ".");
    await shot(page, "host");
  });

  await check("the session cookie is HTTP-only and out of the script's reach", async () => {
    const cookies = await context.cookies(base);
    expectEqual(cookies.length, 1, "cookies");
    expectEqual(cookies[0].httpOnly, true, "httpOnly");
    expectEqual(await page.evaluate(() => document.cookie), "", "document.cookie");
  });

  await check("the page keeps the session's token across a reload; reads never carry it", async () => {
    const kept = await tokenOf(page);
    expectEqual(kept?.length, 43, "the token kept after setup");
    await page.reload();
    await visible(page, "#host-panel");
    expectEqual(await tokenOf(page), kept, "the token after the reload");
    // Shown by the live stream, which the page opened by proving the token.
    await backend("protected", "stopped", { account_linked: false, host_name: "After reload" });
    await waitText(page, "#host-name", "After reload");
    expectEqual((await hostRead(page, "/api/status")).csrf, "", "the token in a read's answer");
  });

  await check("a page on another port of this host gets the cookie but not the token, and the cookie alone is refused",
    async () => {
      // Another account's web server on this computer: cookies are scoped by host, not port.
      const received = [];
      const other = http.createServer((request, answer) => {
        received.push(request.headers.cookie ?? "");
        answer.writeHead(200, { "content-type": "text/html" });
        answer.end("<!doctype html><title>elsewhere</title>");
      });
      await new Promise((resolve) => other.listen(0, "127.0.0.1", resolve));
      try {
        const tab = watch(await context.newPage(), "other port tab");
        await tab.goto("http://127.0.0.1:" + other.address().port + "/");
        const cookie = (await context.cookies(base))[0];
        const stolen = cookie.name + "=" + cookie.value;
        if (!received.some((header) => header.includes(stolen))) throw new Error("the other port got no cookie: " + received);
        expectEqual(await tokenOf(tab), null, "the token in the other origin's storage");
        await tab.close();
        const port = settings.protected.port;
        const token = await tokenOf(page);
        for (const [where, body] of [["/api/status"], ["/api/devices"], ["/api/devices/pairing", "{}"]]) {
          const refused = await plainRequest(port, where, { cookie: stolen }, body);
          expectEqual(refused.status, 403, where + " with the cookie alone");
          if (refused.text.includes(token)) throw new Error(where + " handed out the token");
        }
        expectEqual((await plainRequest(port, "/api/status", { cookie: stolen, "x-vantorel-csrf": token })).status, 200,
          "the same read with the page's token");
      } finally {
        other.close();
      }
    });

  const second = watch(await context.newPage(), "second tab");
  await check("signing out in another tab ends the session in this one", async () => {
    await second.goto(base + "/");
    await visible(second, "#host-panel");
    await second.click("#sign-out");
    await visible(second, "#sign-in-panel");
    await visible(page, "#sign-in-panel");
    await waitText(page, "#notice", SESSION_ENDED);
    expectEqual(await page.isVisible("#sign-out"), false, "Sign out shown while signed out");
    await noViolations(second, "second tab");
    await second.close();
  });

  await check("sign-in refuses a wrong password and admits the right one", async () => {
    await page.fill("#sign-in-password", "not the password");
    await page.click("#sign-in-form button[type=submit]");
    await waitText(page, "#notice", "That administration password was not recognized. Please try again.");
    expectEqual(await page.inputValue("#sign-in-password"), "", "the password field after sending");
    await shot(page, "sign-in");
    await page.fill("#sign-in-password", "correct horse battery");
    await page.click("#sign-in-form button[type=submit]");
    await visible(page, "#host-panel");
  });

  const hostile = "<img src=x onerror=\"window.__xss=1\"><script>window.__xss=2</script>";
  await check("a live update arrives while the DNS form keeps its unsaved edits", async () => {
    await page.check("input[name=dns-mode][value=custom]");
    await page.fill("#dns-input", "9.9.9.9 1.1.1.1");
    const sent = Date.now();
    await backend("protected", "running", {
      account_linked: true,
      host_name: "Living room",
      home_pairing: { revision: 1, state: "idle" },
      devices: [
        { identity: "a".repeat(40), display_name: hostile, confirmed: true, connected: true },
        { identity: "short-id", display_name: "Kitchen tablet", confirmed: false, connected: false },
      ],
    });
    await waitText(page, "#status-title", "Your home is within reach.");
    say("note live update shown " + (Date.now() - sent) + " ms after it was published");
    expectEqual(await page.inputValue("#dns-input"), "9.9.9.9 1.1.1.1", "the unsaved DNS servers");
    expectEqual(await page.isChecked("input[name=dns-mode][value=custom]"), true, "the custom DNS mode");
    expectEqual(await page.isDisabled("#dns-apply"), false, "Apply DNS with a changed list");
  });

  await check("a device name with markup is shown as text", async () => {
    await page.waitForFunction(() => document.querySelectorAll("#device-list li").length === 2, null, { timeout: BOUND });
    const rows = await page.$$eval("#device-list li", (items) => items.map((item) => ({
      name: item.querySelector("strong")?.textContent, elements: item.querySelectorAll("img, script").length,
      pill: item.querySelector(".pill")?.textContent, id: item.querySelector(".identity")?.textContent })));
    expectEqual(rows[0].name, hostile, "the first device's name");
    expectEqual(rows[0].elements, 0, "markup elements in the row");
    expectEqual(rows[0].pill, "Connected", "the first device's pill");
    expectEqual(rows[0].id, "a".repeat(12) + "…" + "a".repeat(6), "the shortened identity");
    expectEqual(rows[1].pill, "Registration pending", "the second device's pill");
    expectEqual(await page.evaluate(() => window.__xss), undefined, "script run by the device name");
    await shot(page, "devices");
  });

  await check("an account-linking request opens the PIN dialog once", async () => {
    const request = { registration_id: "r-1", verification_code: "4821", expires_at: Math.floor(Date.now() / 1000) + 300 };
    await backend("protected", "running", { account_linked: false, pending_account_pairing: request });
    await visible(page, "#pin-dialog");
    expectEqual(await textOf(page, "#pin-tiles"), "4821", "the PIN tiles");
    await waitText(page, "title", "PIN ready · Vantorel");
    await shot(page, "pin");
    await page.click("#pin-done");
    await backend("protected", "stopped", { account_linked: false, pending_account_pairing: request });
    await waitText(page, "#status-title", "Link this host to your Vantorel account to start.");
    expectEqual(await page.isVisible("#pin-dialog"), false, "the dialog after a further update");
    await page.click("#view-pin");
    await visible(page, "#pin-dialog");
    await page.click("#pin-done");
  });

  await check("pairing a device shows its code, keeps newer views and ends with the outcome", async () => {
    const qr = '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 4 4"><rect width="4" height="4" fill="#fff"/>' +
      '<path fill="#000" d="M0 0h2v2H0z"/></svg>';
    await page.route("**/api/devices/pairing", (route) => route.fulfill({ status: 200, contentType: "application/json",
      body: JSON.stringify({ invitation_id: "inv-1", invitation: "VANTOREL-PAIR-CODE", qr_svg: qr,
        pairing: { revision: 5, state: "inviting", invitation_id: "inv-1", expires_in_millis: 120000 } }) }));
    const view = (pairing) => ({ account_linked: true, home_pairing: pairing });
    await backend("protected", "running", view({ revision: 4, state: "idle" }));
    await waitText(page, "#status-title", "Your home is within reach.");
    await page.click("#add-device");
    await visible(page, "#invitation-qr svg");
    expectEqual(await page.inputValue("#invitation-code"), "VANTOREL-PAIR-CODE", "the code text");
    await page.waitForFunction(() => /^[12]:\d\d$/.test(document.getElementById("invitation-countdown").textContent),
      null, { timeout: BOUND });
    expectEqual(await page.isDisabled("#stop-pairing"), false, "Stop pairing while inviting");
    await shot(page, "pairing-code");
    // A live view older than the invitation's answer must not bring back the idle state.
    await backend("protected", "running", view({ revision: 4, state: "idle" }));
    await backend("protected", "running", view({ revision: 6, state: "comparing", pair_id: "p-1",
      client_name: "<b>Phone</b>", verification_code: "ABCD1234", client_approved: false, expires_in_millis: 60000 }));
    await waitText(page, "#compare-code", "ABCD 1234");
    expectEqual(await page.isVisible("#invitation-panel"), false, "the invitation panel while comparing");
    expectEqual(await textOf(page, "#compare-name"), "<b>Phone</b>", "the device name");
    await waitText(page, "title", "Compare code · Vantorel");
    await shot(page, "pairing-compare");
    await backend("protected", "running", view({ revision: 7, state: "paired", pair_id: "p-1" }));
    await waitText(page, "#outcome-text", "<b>Phone</b> is registered with Vantorel and allowed on this host. " +
      "Finish setup in the Vantorel app on the device before connecting.");
    await page.unroute("**/api/devices/pairing");
  });

  // Each failed answer of an action, and the text the page shows for it.
  const failures_table = [
    { path: "/api/dns", status: 422, body: {}, text: "Enter valid IP addresses, separated by commas. Hostnames and URLs are not supported." },
    { path: "/api/dns", status: 422, body: { message: "The host said no." }, text: "The host said no." },
    { path: "/api/dns", status: 409, body: {}, text: "Another host action is in progress. Wait for it to finish and try again." },
    { path: "/api/dns", status: 429, body: {}, text: "Too many attempts. Please wait a minute and try again." },
    { path: "/api/dns", status: 500, body: null, text: "The action could not complete. Live updates will reconnect automatically." },
    { path: "/api/dns", status: "unreachable", text: "Could not reach your host. Check the network connection and try again." },
    { path: "/api/devices/pairing", status: 429, body: {}, text: "Too many attempts. Please wait a minute and try again." },
    { path: "/api/devices/pairing", status: 409, body: { error: "host_stopped", message: "Start the VPN first." }, text: "Start the VPN first." },
    { path: "/api/devices/pairing", status: 500, body: { message: "no code" }, text: "The device action could not complete. Live updates will reconnect automatically." },
    // Beside the button; "the details below" only when the support report is there.
    { path: "/api/start", status: 503, body: {}, state: "error",
      text: "Vantorel could not start the VPN. Review the details below and copy the support report if you need help." },
    { path: "/api/start", status: 503, body: {}, state: "stopped",
      text: "Vantorel could not start the VPN. Check that this computer is connected to your home network, then try again." },
    { path: "/api/start", status: 409, body: {}, state: "stopped",
      text: "Another host action is in progress. Wait for it to finish and try again." },
  ];
  await check("failed actions show their mapped texts", async () => {
    await backend("protected", "running", { account_linked: true, home_pairing: { revision: 1, state: "idle" } });
    await waitText(page, "#status-title", "Your home is within reach.");
    for (const row of failures_table) {
      await page.route("**" + row.path, (route) => row.status === "unreachable" ? route.abort("connectionrefused") :
        route.fulfill({ status: row.status, contentType: "application/json", body: row.body === null ? "" : JSON.stringify(row.body) }));
      let where;
      if (row.path === "/api/dns") {
        where = "#dns-result";
        await page.check("input[name=dns-mode][value=custom]");
        await page.fill("#dns-input", "9.9.9.9, 1.1.1.1");
        await page.click("#dns-apply");
      } else if (row.path === "/api/start") {
        where = "#start-stop-result";
        await backend("protected", row.state, { account_linked: true, home_pairing: { revision: 1, state: "idle" } });
        await waitText(page, "#start-stop", "Start VPN");
        await page.waitForFunction((shown) => !document.getElementById("support-card").hidden === shown,
          row.state === "error", { timeout: BOUND });
        await page.click("#start-stop");
      } else {
        where = "#device-error";
        await page.click("#add-device");
      }
      try {
        await waitText(page, where, row.text);
      } catch (error) {
        throw new Error(row.path + " answering " + row.status + ": expected " + JSON.stringify(row.text) + ", shown " +
          JSON.stringify(await textOf(page, where)));
      }
      if (row.path === "/api/start") expectEqual(await page.isVisible("#notice"), false, "the notice after a failed start");
      await page.unroute("**" + row.path);
    }
    await shot(page, "errors");
  });
  await check("settings cards send their requests and report the outcome", async () => {
    await backend("protected", "running", { account_linked: true, file_sharing_enabled: true, password_access_configured: false,
      home_pairing: { revision: 1, state: "idle" } });
    await waitText(page, "#status-title", "Your home is within reach.");
    await visible(page, "#sharing-card");
    const status = await hostRead(page, "/api/status");
    const token = await tokenOf(page);
    const json = (body) => ({ status: 200, contentType: "application/json", body: JSON.stringify(body) });
    const lanOff = { enabled: false, address: null, allowed_network: null, port: 58443, firewall: { kind: "none" },
      certificate_sha256: null, error: null, active: false };
    const rows = [
      { name: "host name", path: "/api/host-name", answer: json({ ...status, host_name: "Den" }),
        act: async () => { await page.click("#rename"); await page.fill("#host-name-input", "  Den "); await page.click("#host-name-save"); },
        body: { name: "Den" }, where: "#host-name-result", text: "Name saved. Your Vantorel account will update when the host syncs." },
      { name: "DNS", path: "/api/dns", answer: json(status),
        act: async () => {
          await page.check("input[name=dns-mode][value=custom]");
          await page.fill("#dns-input", "9.9.9.9 1.1.1.1,8.8.8.8");
          await page.click("#dns-apply");
        },
        body: { dns_servers: ["9.9.9.9", "1.1.1.1", "8.8.8.8"] }, where: "#dns-result", text: "DNS saved. Your VPN is connected with these settings." },
      { name: "DNS back to automatic", path: "/api/dns", answer: json({ ...status, dns_servers: [] }),
        act: async () => {
          await backend("protected", "running", { account_linked: true, file_sharing_enabled: true, password_access_configured: false,
            dns_servers: ["9.9.9.9"], home_pairing: { revision: 1, state: "idle" } });
          await waitText(page, "#dns-current", "Current · 9.9.9.9");
          // A form without unsaved edits follows the saved servers.
          expectEqual(await page.inputValue("#dns-input"), "9.9.9.9", "the DNS field after a live change");
          expectEqual(await page.isChecked("input[name=dns-mode][value=custom]"), true, "the custom mode after a live change");
          await page.check("input[name=dns-mode][value=automatic]");
          await page.click("#dns-apply");
        },
        body: { dns_servers: [] }, where: "#dns-result", text: "DNS saved. Your VPN is connected with these settings." },
      { name: "access", path: "/api/access", answer: json({ ...status, host_access: "lan_only" }),
        act: async () => { await page.check("input[name=access][value=internet]"); await page.click("#access-apply"); },
        body: { host_access: "internet" }, where: "#access-result", text: /^Access saved\. / },
      { name: "home network", path: "/api/home-network", answer: json(status), method: "POST",
        act: async () => { await page.selectOption("#home-select", ""); await page.click("#home-apply"); },
        body: { interface: null }, where: "#home-result", text: "Home connection saved. Your host is using this connection." },
      { name: "LAN administration", path: "/api/network", method: "POST",
        answer: json({ ...lanOff, enabled: true, address: "192.168.1.10", allowed_network: "192.168.1.0/24", active: true,
          certificate_sha256: "AB:CD:EF" }),
        act: async () => {
          await page.check("#lan-enabled");
          await page.fill("#lan-ip", "192.168.1.10");
          await page.fill("#lan-subnet", " 192.168.1.0/24 ");
          await page.click("#lan-save");
        },
        body: { enabled: true, address: "192.168.1.10", allowed_network: "192.168.1.0/24" }, where: "#lan-result",
        text: "Home-network administration is listening. Review the separate firewall permission, then verify access from your other device." },
      { name: "access password", path: "/api/password-access", method: "POST",
        answer: json({ configured: true, qr_svg: null, host_address: "vantorel-host-code" }),
        act: async () => { await page.fill("#password-input", "a long access password"); await page.click("#password-save"); },
        body: { action: "set", password: "a long access password" }, where: "#password-result",
        text: "Access password saved. Devices that used an earlier password must enter the new one." },
      { name: "file sharing off, refused", path: "/api/file-sharing", answer: { status: 500, body: "" },
        // A click rather than uncheck(): the refusal may put the switch back before uncheck() looks.
        act: async () => { await page.click("#sharing-switch"); },
        body: { enabled: false }, where: "#sharing-result", text: "The action could not complete. Live updates will reconnect automatically." },
    ];
    await page.route("**/api/network", (route) => route.request().method() === "GET" ? route.fulfill(json(lanOff)) : route.fallback());
    await page.route("**/api/home-network", (route) => route.request().method() === "GET" ?
      route.fulfill(json([{ interface: "eth0", name: "Wired <home>" }])) : route.fallback());
    await page.route("**/api/password-access", (route) => route.request().method() === "GET" ?
      route.fulfill(json({ configured: false, qr_svg: null, host_address: null })) : route.fallback());
    for (const row of rows) {
      const sent = [];
      await page.route("**" + row.path, (route) => {
        if (route.request().method() !== "POST") return route.fallback();
        sent.push(route.request());
        return route.fulfill(row.answer);
      });
      await row.act();
      const shown = async () => (await textOf(page, row.where)) ?? "";
      await page.waitForFunction(([where, pattern, flags]) => new RegExp(pattern, flags).test(document.querySelector(where).textContent),
        [row.where, row.text instanceof RegExp ? row.text.source : "^" + row.text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&") + "$", ""],
        { timeout: BOUND }).catch(async () => { throw new Error(row.name + ": shown " + JSON.stringify(await shown())); });
      expectEqual(sent.length, 1, row.name + " requests");
      expectEqual(JSON.stringify(sent[0].postDataJSON()), JSON.stringify(row.body), row.name + " body");
      const headers = sent[0].headers();
      expectEqual(headers["x-vantorel-csrf"], token, row.name + " CSRF header");
      expectEqual(headers["content-type"], "application/json", row.name + " content type");
      await page.unroute("**" + row.path);
    }
    expectEqual(await page.isChecked("#sharing-switch"), true, "the file-sharing switch after a refused change");
    expectEqual(await textOf(page, "#lan-fingerprint"), "Certificate SHA-256 AB:CD:EF", "the fingerprint line");
    expectEqual(await textOf(page, "#password-address"), "vantorel-host-code", "the connection code");
    expectEqual(await page.isDisabled("#password-clear"), false, "Clear password once a password is set");
    await shot(page, "settings");
    await page.unrouteAll();
  });

  await check("the host name form takes names up to the byte limit without control characters", async () => {
    const limit = (await hostRead(page, "/api/status")).host_name_max_bytes;
    const cases = [
      { name: "é".repeat(Math.floor(limit / 2)), saves: true },
      { name: "é".repeat(Math.floor(limit / 2)) + "ab".slice(0, limit % 2 + 1), saves: false },
      { name: "a\tb", saves: false },
    ];
    if (await page.isHidden("#host-name-form")) await page.click("#rename");
    for (const row of cases) {
      await page.fill("#host-name-input", row.name);
      expectEqual(await page.isDisabled("#host-name-save"), !row.saves, JSON.stringify(row.name) + " refused");
      expectEqual(await page.isVisible("#host-name-invalid"), !row.saves, JSON.stringify(row.name) + " message");
    }
    await page.keyboard.press("Escape");
    expectEqual(await page.isHidden("#host-name-form"), true, "the form after Escape");
  });

  // The view of a linked host without a pairing under way.
  const linked = (devices, extra = {}) => ({ account_linked: true, home_pairing: { revision: 1, state: "idle" }, devices, ...extra });

  await check("a host that needs attention shows its support report, which copies", async () => {
    await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: base });
    await backend("protected", "error", linked([]));
    await visible(page, "#support-card");
    await waitText(page, "title", "Needs attention · Vantorel");
    expectEqual(await textOf(page, "#status-pill"), "Needs attention", "the status pill");
    const report = await textOf(page, "#support-report");
    if (!report) throw new Error("the support report is empty");
    await page.click("#support-copy");
    await waitText(page, "#copied", "Support report copied.");
    expectEqual(await page.evaluate(() => navigator.clipboard.readText()), report, "the copied report");
    await shot(page, "support-report");
  });

  // Devices with identities in the host's canonical form, so the host can remove them.
  const desk = { identity: "d".repeat(42) + "A", display_name: "Desk <PC>", confirmed: true, connected: true };
  const phone = { identity: "p".repeat(42) + "A", display_name: "Phone", confirmed: true, connected: false };
  const rowOf = (device) => page.locator(`#device-list li[data-identity="${device.identity}"]`);
  const removeButton = (device) => rowOf(device).getByRole("button", { name: "Remove", exact: true });
  const listed = () => page.$$eval("#device-list li", (items) => items.map((item) => item.dataset.identity).join(" "));
  const question = (device) => "Remove " + device.display_name +
    "? It is disconnected right away and has to pair again to come back.";

  await check("removing a device asks first, sends the removal with the CSRF token and follows the live list", async () => {
    await backend("protected", "running", linked([desk, phone]));
    await page.waitForFunction(() => document.querySelectorAll("#device-list li strong").length === 2, null, { timeout: BOUND });
    const removals = [];
    const track = (request) => { if (request.url().endsWith("/remove")) removals.push(request); };
    page.on("request", track);
    // Escape and "Keep device" both keep it.
    for (const keep of [() => page.keyboard.press("Escape"), () => rowOf(phone).getByRole("button", { name: "Keep device" }).click()]) {
      await removeButton(phone).click();
      await waitText(page, `#device-list li[data-identity="${phone.identity}"] span`, question(phone));
      await keep();
      await rowOf(phone).locator("strong").waitFor({ timeout: BOUND });
    }
    // One device request at a time: while the removal runs, the card's other requests wait.
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    let arrived;
    const holding = new Promise((resolve) => { arrived = resolve; });
    await page.route("**/api/devices/*/remove", async (route) => { arrived(); await held; await route.fallback(); });
    await removeButton(phone).click();
    expectEqual(await page.isEnabled("#add-device"), true, "Add device before the removal");
    await rowOf(phone).getByRole("button", { name: "Remove device" }).click();
    try {
      await holding;
      expectEqual(await page.isDisabled("#add-device"), true, "Add device while a removal runs");
      expectEqual(await removeButton(desk).isDisabled(), true, "another device's Remove while a removal runs");
    } finally {
      release();
    }
    await waitText(page, "#copied", "Phone was removed. It can no longer connect to this host.");
    await page.unroute("**/api/devices/*/remove");
    expectEqual(await listed(), desk.identity, "devices listed after the removal");
    expectEqual(await page.evaluate(() => document.activeElement?.id), "device-list-heading", "focus after the removal");
    page.off("request", track);
    expectEqual(removals.length, 1, "removal requests");
    expectEqual(removals[0].method() + " " + new URL(removals[0].url()).pathname, "POST /api/devices/" + phone.identity + "/remove",
      "the removal request");
    expectEqual(removals[0].headers()["x-vantorel-csrf"], await tokenOf(page), "the removal's CSRF header");
    expectEqual(removals[0].postData(), "{}", "the removal's body");
    const hosted = await hostRead(page, "/api/devices");
    expectEqual(hosted.devices.map((device) => device.identity).join(" "), desk.identity, "the host's devices after the removal");
    await shot(page, "device-removed");
    // Another window removes the device whose question is open: the live list closes it.
    await removeButton(desk).click();
    await backend("protected", "running", linked([]));
    await emptyList(page);
    await backend("protected", "running", linked([desk]));
    await rowOf(desk).locator("strong").waitFor({ timeout: BOUND });
  });

  await check("a removal that fails shows its mapped text and reconnects the live stream", async () => {
    let streams = 0;
    const counting = () => { streams += 1; };
    page.on("websocket", counting);
    // From a list without open questions.
    await backend("protected", "running", linked([]));
    await emptyList(page);
    await backend("protected", "running", linked([desk, phone]));
    await rowOf(phone).locator("strong").waitFor({ timeout: BOUND });
    // The host's own refusal: another window removed the phone before this one's live list showed it.
    await ask({ do: "registry", host: "protected", view: { devices: [desk] } });
    const rows = [
      { device: phone, text: "The device is not registered on this host.", closes: true },
      { device: desk, status: 409, body: { error: "busy", message: "Another device pairing is already in progress." },
        text: "Another device pairing is already in progress." },
      { device: desk, status: 429, body: {}, text: "Too many attempts. Please wait a minute and try again." },
      { device: desk, status: 500, body: { message: "no code" },
        text: "The device action could not complete. Live updates will reconnect automatically." },
      { device: desk, status: "unreachable", text: "Could not reach your host. Check the network connection and try again." },
    ];
    for (const row of rows) {
      if (row.status !== undefined) {
        await page.route("**/api/devices/*/remove", (route) => row.status === "unreachable" ? route.abort("connectionrefused") :
          route.fulfill({ status: row.status, contentType: "application/json", body: JSON.stringify(row.body) }));
      }
      if (await removeButton(row.device).isVisible()) await removeButton(row.device).click();
      const before = streams;
      await rowOf(row.device).getByRole("button", { name: "Remove device" }).click();
      try {
        await waitText(page, "#device-error", row.text);
      } catch (error) {
        throw new Error("removal answering " + row.status + ": shown " + JSON.stringify(await textOf(page, "#device-error")));
      }
      const ends = Date.now() + BOUND;
      while (streams === before) {
        if (Date.now() > ends) throw new Error("no new live stream after the removal answering " + row.status);
        await new Promise((resolve) => setTimeout(resolve, 20));
      }
      if (row.closes) {
        // The restarted stream brings the host's list, without the phone.
        await page.waitForFunction((kept) => [...document.querySelectorAll("#device-list li")].map((item) => item.dataset.identity)
          .join(" ") === kept, desk.identity, { timeout: BOUND });
      } else {
        await waitText(page, `#device-list li[data-identity="${row.device.identity}"] span`, question(row.device));
        expectEqual(await rowOf(row.device).getByRole("button", { name: "Remove device" }).isEnabled(), true,
          "Remove device after the refusal");
      }
      await page.unroute("**/api/devices/*/remove");
    }
    page.off("websocket", counting);
    await shot(page, "device-removal-refused");
  });

  // The host takes the session a tab of `context` holds as one that began a whole session
  // lifetime ago; gives the cookie's value.
  async function expireSession(host = "protected", within = context, origin = base) {
    const cookie = await ask({ do: "expire-session", host });
    const at = cookie.indexOf("=");
    await within.addCookies([{ name: cookie.slice(0, at), value: cookie.slice(at + 1), url: origin, httpOnly: true,
      sameSite: "Strict" }]);
    return cookie.slice(at + 1);
  }

  await check("a session that expires sends the page back to sign-in at its next request; signing in again works", async () => {
    // Shown once the live stream has sent it, which then waits quietly for the next change.
    await backend("protected", "running", linked([], { host_name: "Before expiry" }));
    await waitText(page, "#host-name", "Before expiry");
    await expireSession();
    await page.click("#start-stop");
    await visible(page, "#sign-in-panel");
    await waitText(page, "#notice", SESSION_ENDED);
    expectEqual(await page.isVisible("#sign-out"), false, "Sign out after the session expired");
    await shot(page, "session-expired");
    await page.fill("#sign-in-password", "correct horse battery");
    await page.click("#sign-in-form button[type=submit]");
    await visible(page, "#host-panel");
    await page.waitForFunction(() => document.getElementById("notice").hidden, null, { timeout: BOUND });
    await backend("protected", "running", linked([], { host_name: "Signed in again" }));
    await waitText(page, "#host-name", "Signed in again");
  });

  await check("a live stream that reconnects after its session expired goes back to sign-in", async () => {
    await visible(page, "#host-panel");
    await expireSession();
    // The browser reports it is online again: the page opens its live stream anew, which the
    // host refuses.
    await page.evaluate(() => window.dispatchEvent(new Event("online")));
    await visible(page, "#sign-in-panel");
    await waitText(page, "#notice", SESSION_ENDED);
  });
  await noViolations(page, "first tab");
  await context.close();

  // ---- passwordless local administration ----
  const local = "http://127.0.0.1:" + settings.passwordless.port;
  const passwordless = await browser.newContext();
  await passwordless.addInitScript(CSP_PROBE);
  const tab = watch(await passwordless.newPage(), "passwordless tab");
  // The host's QR codes pass an allow-list: one with a script is not shown at all, one with an
  // event handler is shown without it.
  const hostileCodes = [
    '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 4 4"><rect width="4" height="4"/><script>window.__xss=3</script></svg>',
    '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 4 4"><rect width="4" height="4" onclick="window.__xss=4"/></svg>',
  ];
  let identityAnswers = 0;
  await passwordless.route("**/api/identity", (route) => route.fulfill({ status: 200, contentType: "application/json",
    body: JSON.stringify({ identity: "identity", qr_svg: hostileCodes[Math.min(identityAnswers++, 1)] }) }));
  await check("a setup link from an earlier run ends in the command that prints a fresh one", async () => {
    await backend("passwordless", "stopped", { account_linked: true });
    await tab.goto(local + "/#setup=" + "A".repeat(43));
    await visible(tab, "#setup-panel");
    await tab.click("#setup-skip");
    await visible(tab, "#setup-pending-panel");
    await waitText(tab, "#setup-pending-error", "This setup link is no longer valid. Open Vantorel again on this computer.");
    await waitText(tab, "#setup-pending-text", PENDING_WITH_COMMAND);
    expectEqual(await textOf(tab, "#setup-command"), FRESH_LINK_COMMAND, "the command shown");
    await shot(tab, "setup-link-refused");
  });

  await check("continuing without a password opens administration without sign-in", async () => {
    // The refused link withdrew the one out; the launcher's proof issues a fresh one.
    const fresh = await ask({ do: "issue-link", host: "passwordless" });
    await tab.goto(local + "/#setup=" + fresh);
    await visible(tab, "#setup-panel");
    await tab.click("#setup-skip");
    await visible(tab, "#host-panel");
    await waitText(tab, "#notice", "Home Host is ready. Administration opens without a password on this computer.");
    expectEqual(await tab.isVisible("#sign-out"), false, "Sign out with passwordless administration");
    await tab.waitForFunction(() => document.getElementById("identity-qr").hidden, null, { timeout: BOUND });
    expectEqual(await tab.locator("#identity-qr *").count(), 0, "elements of a QR code with a script");
    await tab.reload();
    await visible(tab, "#host-panel");
    expectEqual(await tab.isVisible("#sign-out"), false, "Sign out after reload");
    await visible(tab, "#identity-qr svg rect");
    expectEqual(await tab.locator("#identity-qr rect").getAttribute("onclick"), null, "the event handler");
    expectEqual(await tab.evaluate(() => window.__xss), undefined, "script run by a QR code");
    await waitText(tab, "#footer-transport", "Private administration · This computer only");
    await shot(tab, "passwordless");
  });
  await check("an expired passwordless session opens a new one without asking for a password", async () => {
    await backend("passwordless", "stopped", { account_linked: true, host_name: "Before expiry" });
    await waitText(tab, "#host-name", "Before expiry");
    const expired = await expireSession("passwordless", passwordless, local);
    await tab.click("#start-stop");
    const ends = Date.now() + BOUND;
    while ((await passwordless.cookies(local))[0]?.value === expired) {
      if (Date.now() > ends) throw new Error("no new session after the expired one");
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
    await tab.waitForFunction(() => document.getElementById("sign-in-panel").hidden && !document.getElementById("host-panel").hidden,
      null, { timeout: BOUND });
    await backend("passwordless", "stopped", { account_linked: true, host_name: "After expiry" });
    await waitText(tab, "#host-name", "After expiry");
  });
  await noViolations(tab, "passwordless tab");
  await passwordless.close();

  // ---- timers on the page's virtual clock: the request deadline and the live stream's back-off ----
  const clocked = await browser.newContext();
  await clocked.addInitScript(CSP_PROBE);
  await clocked.clock.install();
  const sockets = [];
  await clocked.routeWebSocket("**/api/live", (socket) => { sockets.push(socket); });
  const timed = watch(await clocked.newPage(), "clocked tab");
  await check("a live stream that drops reconnects after 1, 2, 4, 8, 16 and then 30 s", async () => {
    await timed.goto(local + "/");
    await visible(timed, "#host-panel");
    await timed.clock.pauseAt(Date.now() + 60000);
    const until = async (predicate, what) => {
      const ends = Date.now() + BOUND;
      while (!predicate()) {
        if (Date.now() > ends) throw new Error("timed out waiting for " + what);
        await new Promise((resolve) => setTimeout(resolve, 20));
      }
    };
    await until(() => sockets.length === 1, "the first live connection");
    const status = await hostRead(timed, "/api/status");
    sockets[0].send(JSON.stringify({ ...status, devices: [{ identity: "id-1", display_name: "Laptop", confirmed: true, connected: false }] }));
    await waitText(timed, "#device-list li strong", "Laptop");
    for (const [index, wait] of [1000, 2000, 4000, 8000, 16000, 30000, 30000].entries()) {
      sockets[index].close({ code: 1011 });
      await waitText(timed, "#notice", "Connection to your host was interrupted. Reconnecting automatically…");
      await timed.clock.runFor(wait - 1);
      await new Promise((resolve) => setTimeout(resolve, 100));
      expectEqual(sockets.length, index + 1, "connections " + (wait - 1) + " ms after drop " + (index + 1));
      await timed.clock.runFor(1);
      await until(() => sockets.length === index + 2, "reconnection " + (index + 1));
    }
    sockets.at(-1).send(JSON.stringify({ ...status, devices: [] }));
    await timed.waitForFunction(() => document.getElementById("notice").hidden, null, { timeout: BOUND });
  });

  await check("a request without an answer is aborted after 96 s", async () => {
    await timed.route("**/api/dns", () => {});
    await timed.check("input[name=dns-mode][value=custom]");
    await timed.fill("#dns-input", "9.9.9.9");
    await timed.click("#dns-apply");
    await waitText(timed, "#dns-result", "Saving your DNS settings on this host…");
    await timed.clock.runFor(95999);
    await new Promise((resolve) => setTimeout(resolve, 100));
    expectEqual(await textOf(timed, "#dns-result"), "Saving your DNS settings on this host…", "the result line before the deadline");
    await timed.clock.runFor(1);
    await waitText(timed, "#dns-result", "Your host took too long to respond. Live updates will reconnect automatically.");
    await timed.unrouteAll({ behavior: "ignoreErrors" });
  });
  await noViolations(timed, "clocked tab");
  await clocked.close();

  // ---- the home-network listener over HTTPS ----
  const lan = "https://" + settings.lan.address + ":" + settings.lan.port;
  const remote = await browser.newContext({ ignoreHTTPSErrors: true });
  await remote.addInitScript(CSP_PROBE);
  const far = watch(await remote.newPage(), "HTTPS tab");
  const tokenPosts = [];
  far.on("request", (request) => { if (request.url().endsWith("/api/setup/password")) tokenPosts.push(request); });
  await check("a setup link opened over HTTPS asks to finish setup on the host's computer", async () => {
    await backend("lan", "running", { account_linked: true });
    await far.goto(lan + "/#setup=" + settings.lan.token);
    await visible(far, "#setup-pending-panel");
    await waitText(far, "#setup-pending-text", "Finish administration setup on the computer that runs Vantorel. " +
      "A password is required to sign in from another device.");
    expectEqual(await far.evaluate(() => location.hash), "", "the address fragment");
    expectEqual(tokenPosts.length, 0, "setup requests sent over HTTPS");
    await shot(far, "https-setup-pending");
  });
  await check("over HTTPS the owner signs in with the password and gets live status", async () => {
    // The owner finishes setup on the host's own computer first.
    const home = watch(await remote.newPage(), "loopback tab");
    await home.goto("http://127.0.0.1:" + settings.lan.port + "/#setup=" + settings.lan.token);
    await visible(home, "#setup-panel");
    await home.fill("#setup-password", "correct horse battery");
    await home.fill("#setup-repeat", "correct horse battery");
    await home.click("#setup-form button[type=submit]");
    await visible(home, "#host-panel");
    await home.close();
    await far.goto(lan + "/");
    await visible(far, "#sign-in-panel");
    await waitText(far, "#sign-in-transport", "Private by design. Password protected. Served over HTTPS.");
    await far.fill("#sign-in-password", "correct horse battery");
    await far.click("#sign-in-form button[type=submit]");
    await visible(far, "#host-panel");
    await waitText(far, "#footer-transport", "Private administration · HTTPS");
    const cookies = await remote.cookies(lan);
    expectEqual(cookies.length, 1, "cookies for the HTTPS origin");
    expectEqual(cookies[0].secure, true, "the cookie's Secure flag");
    await backend("lan", "running", { account_linked: true, host_name: "Over the LAN" });
    await waitText(far, "#host-name", "Over the LAN");
    await shot(far, "https-host");
  });
  await noViolations(far, "HTTPS tab");
  await remote.close();
} finally {
  await browser.close();
}

say(failures.length ? "browser suite: " + failures.length + " failed" : "browser suite: all passed");
process.stdout.write(JSON.stringify({ do: "finished" }) + "\n");
answers.close();
process.exit(failures.length ? 1 : 0);
