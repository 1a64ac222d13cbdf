// Drives the administration page of a whole host in Debian's chromium: the owner adds a
// device, the test device scans the QR code the page shows and pairs over the mesh, and both
// show the same comparison code. A first pairing the owner cancels adds nothing; the next one
// the device confirms, and the device is listed, admitted and reaches the home network (its
// traffic shown on the status card) until the owner removes it. Started by
// live_browser_test.cpp with the page's port; asks it for the device's steps over standard
// output (one JSON object a line) and reads each answer, one JSON object, on standard input.
// Prints a line per check; any failed check, page error, console error or CSP violation fails
// the run.
import { chromium } from "playwright-core";
import { createInterface } from "node:readline";
import path from "node:path";

const settings = JSON.parse(process.argv[2]);
const BOUND = 90000; // generous waits for events on a whole host; nothing here measures speed
const DEVICE_NAME = "Kitchen tablet";
const failures = [];

const answers = createInterface({ input: process.stdin });
const pending = [];
answers.on("line", (line) => pending.shift()?.(JSON.parse(line)));

// Asks the test for one of the device's steps; a step that failed throws its reason.
async function device(step, fields = {}) {
  const answer = await new Promise((resolve) => {
    pending.push(resolve);
    process.stdout.write(JSON.stringify({ do: step, ...fields }) + "\n");
  });
  if (answer.error) throw new Error("the device's " + step + ": " + answer.error);
  return answer;
}

function say(text) { process.stdout.write(text + "\n"); }

// Each check needs the ones before it: the first failure ends the run.
async function check(name, body) {
  try {
    await body();
    say("ok   " + name);
    return true;
  } catch (error) {
    failures.push(name);
    say("FAIL " + name + ": " + (error && error.message ? error.message.split("\n")[0] : String(error)));
    return false;
  }
}

function expectEqual(actual, expected, what) {
  if (actual !== expected) throw new Error(what + ": expected " + JSON.stringify(expected) + ", got " + JSON.stringify(actual));
}

async function waitText(page, selector, text) {
  await page.waitForFunction(([s, t]) => document.querySelector(s)?.textContent === t, [selector, text], { timeout: BOUND })
    .catch(async () => {
      throw new Error(selector + ": expected " + JSON.stringify(text) + ", shown " +
        JSON.stringify(await page.locator(selector).first().textContent().catch(() => null)));
    });
}

async function shot(page, name) {
  await page.screenshot({ path: path.join(settings.screenshots, name + ".png"), fullPage: true });
}

let identity = "";
// The owner adds a device; the device scans the QR code as shown (a picture of it, never the
// page's markup) and begins pairing; the page shows the code the device computed itself.
async function pairFromPage(page, shots) {
  await page.click("#add-device");
  await page.locator("#invitation-qr svg").waitFor({ state: "visible", timeout: BOUND });
  const invitation = await page.inputValue("#invitation-code");
  await shot(page, shots + "-code");
  const qr = path.join(settings.screenshots, shots + "-qr.png");
  await page.locator("#invitation-qr svg").screenshot({ path: qr });
  const begun = await device("pair", { qr, name: DEVICE_NAME });
  expectEqual(begun.scanned, invitation, "the QR code's text against the code text");
  identity = begun.identity;
  if (!/^\d{8}$/.test(begun.code)) throw new Error("the device's code " + JSON.stringify(begun.code));
  await waitText(page, "#compare-code", begun.code.slice(0, 4) + " " + begun.code.slice(4));
  expectEqual(await page.locator("#compare-name").textContent(), DEVICE_NAME, "the device's name");
  await shot(page, shots + "-compare");
}

// The device's row in the list, by its identity.
const rowOf = (identity) => "#device-list li[data-identity='" + identity + "']";

const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
    "--disable-component-update", "--disable-sync"],
});

try {
  // Twice the pixels, for a sharp picture of the QR code.
  const context = await browser.newContext({ deviceScaleFactor: 2 });
  await context.addInitScript(() => {
    window.__violations = [];
    document.addEventListener("securitypolicyviolation", (event) => {
      window.__violations.push(event.violatedDirective + " " + event.blockedURI);
    });
  });
  const page = await context.newPage();
  page.on("console", (message) => {
    if (message.type() !== "error") return;
    failures.push("console error");
    say("FAIL console error: " + message.text());
  });
  page.on("pageerror", (error) => {
    failures.push("page error");
    say("FAIL page error: " + error.message);
  });

  const steps = [
    ["the page shows the running host", async () => {
      await page.goto("http://127.0.0.1:" + settings.port + "/");
      await page.locator("#host-panel").waitFor({ state: "visible", timeout: BOUND });
      await waitText(page, "#status-title", "Your home is within reach.");
      await shot(page, "live-host");
    }],
    ["the owner cancels a pairing while comparing and the device is told", async () => {
      await pairFromPage(page, "live-declined");
      await page.click("#cancel-pairing");
      await waitText(page, "#outcome-text", "Pairing was rejected or cancelled on this host or on the device. No device was added.");
      const confirmed = await device("confirm").then(() => "paired", (error) => error.message);
      expectEqual(confirmed, "the device's confirm: the pairing ended rejected", "the device's outcome");
      expectEqual(await page.locator("#device-list li").count(), 0, "devices listed");
    }],
    ["the device pairs from the QR code the page shows and both show one comparison code", async () => {
      await pairFromPage(page, "live-pairing");
    }],
    ["confirmed on the device, it is registered and listed as allowed", async () => {
      await device("confirm");
      await waitText(page, "#outcome-text", DEVICE_NAME + " is registered with Vantorel and allowed on this host. " +
        "Finish setup in the Vantorel app on the device before connecting.");
      await waitText(page, rowOf(identity) + " strong", DEVICE_NAME);
      await waitText(page, rowOf(identity) + " .pill", "Allowed");
      expectEqual(await page.locator(rowOf(identity) + " .identity").textContent(),
        identity.slice(0, 12) + "…" + identity.slice(-6), "the shortened identity");
    }],
    ["the paired device is admitted, fetches the home's page and shows as connected", async () => {
      await device("admit");
      await waitText(page, rowOf(identity) + " .pill", "Connected");
      await shot(page, "live-device-connected");
    }],
    ["the status card shows the device's traffic in its counters and its ring", async () => {
      // Counters reach the page with the host's change notices, which a burst of traffic gives
      // at most one per 250 ms: the device fetches again until a notice came after traffic went
      // both ways.
      const shares = () => page.evaluate(() => ["traffic-sent-share", "traffic-received-share"]
        .map((id) => parseFloat(document.getElementById(id).textContent)));
      const ends = Date.now() + BOUND;
      while (!(await shares()).every((share) => share > 0)) {
        if (Date.now() > ends) throw new Error("the shares shown " + JSON.stringify(await shares()));
        await device("fetch");
        await page.waitForTimeout(300);
      }
      // The ring's drawn arc is the sent share of the counters shown beside it.
      const drawn = await page.evaluate(() => {
        const shares = ["traffic-sent-share", "traffic-received-share"]
          .map((id) => parseFloat(document.getElementById(id).textContent));
        const dashes = getComputedStyle(document.getElementById("ring-sent")).strokeDasharray.split(",").map(parseFloat);
        return { shares, dashes };
      });
      // Both are rounded to a tenth, each its own way.
      if (drawn.dashes.length !== 2 || drawn.dashes.some((dash, index) => !(Math.abs(dash - drawn.shares[index]) < 0.15))) {
        throw new Error("the ring's arc " + JSON.stringify(drawn.dashes) + " against the shares " + JSON.stringify(drawn.shares));
      }
    }],
    ["the owner removes the device and its traffic stops", async () => {
      await page.locator(rowOf(identity)).getByRole("button", { name: "Remove", exact: true }).click();
      await page.locator(rowOf(identity)).getByRole("button", { name: "Remove device" }).click();
      await waitText(page, "#copied", DEVICE_NAME + " was removed. It can no longer connect to this host.");
      await page.locator(rowOf(identity)).waitFor({ state: "detached", timeout: BOUND });
      await shot(page, "live-device-removed");
      await device("removed");
    }],
  ];
  for (const [name, body] of steps) {
    if (!await check(name, body)) break;
  }
  const violations = await page.evaluate(() => window.__violations ?? []);
  if (violations.length) {
    failures.push("CSP");
    say("FAIL CSP violations: " + violations.join(", "));
  }
  await context.close();
} finally {
  await browser.close();
}

say(failures.length ? "live browser suite: " + failures.length + " failed" : "live browser suite: all passed");
process.stdout.write(JSON.stringify({ do: "finished" }) + "\n");
answers.close();
process.exit(failures.length ? 1 : 0);
