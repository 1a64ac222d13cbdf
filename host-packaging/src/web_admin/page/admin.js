"use strict";
// The administration page. Everything a device or the host sends is set as text
// (textContent, value), never parsed as markup; QR codes pass an allow-list first.
(() => {
  const $ = (id) => document.getElementById(id);
  const overHttps = location.protocol === "https:";
  const REQUEST_DEADLINE_MS = 96000;
  const LIVE_OPEN_DEADLINE_MS = 10000;
  const ACCOUNT_HOSTS_URL = "https://vantorel.example/account/hosts";
  const TOKEN_KEY = "vantorel-admin-csrf";
  const SVG_NS = "http://www.w3.org/2000/svg";

  const TEXT = {
    unreachable: "Could not reach your host. Check the network connection and try again.",
    tooSlow: "Your host took too long to respond. Live updates will reconnect automatically.",
    tooMany: "Too many attempts. Please wait a minute and try again.",
    busy: "Another host action is in progress. Wait for it to finish and try again.",
    general: "The action could not complete. Live updates will reconnect automatically.",
    device: "The device action could not complete. Live updates will reconnect automatically.",
    hostName422: "Choose a short host name without line breaks or control characters.",
    addresses422: "Enter valid IP addresses, separated by commas. Hostnames and URLs are not supported.",
    startFailed: "Vantorel could not start the VPN. Review the details below and copy the support report if you need help.",
    // Without a support report there are no details below; a start refused without one did
    // not find the home network.
    startFailedUnreported: "Vantorel could not start the VPN. Check that this computer is connected to your home network, then try again.",
    notLinked: "Link this host to your Vantorel account before adding a device.",
    badPassword: "That administration password was not recognized. Please try again.",
    sessionEnded: "Your session has ended. Please sign in with your administration password.",
    setupNotSaved: "Your password could not be saved. Try again.",
  };
  const SETTINGS_PATHS = ["/api/host-name", "/api/home-network", "/api/dns", "/api/access", "/api/network",
    "/api/password-access", "/api/file-sharing"];

  const page = {
    status: null,
    running: false,
    localWithoutPassword: false,
    claimToken: null,
    // From the setup view: the command that prints a fresh setup link, which also starts the host.
    command: null,
    controlsBusy: false,
    administrationLoading: false,
    queuedToken: null,
    live: null,
    liveFailures: 0,
    liveStatusSignature: null,
    liveDevicesSignature: null,
    hostPanelShown: false,
  };

  // ---- requests ----

  // The session's CSRF token, which every authenticated request and the live stream carry. It
  // lives in this origin's storage, shared by the page's tabs: a cookie reaches every port of
  // its host, storage only this origin. Without storage the tab keeps it alone.
  let tokenInTab = "";
  function token() {
    try { return localStorage.getItem(TOKEN_KEY) ?? ""; } catch (error) { return tokenInTab; }
  }
  function keepToken(value) {
    tokenInTab = value;
    try {
      if (value) localStorage.setItem(TOKEN_KEY, value);
      else localStorage.removeItem(TOKEN_KEY);
    } catch (error) { /* the tab keeps it */ }
  }

  class RequestError extends Error {
    constructor(text, status, code, kind) {
      super(text);
      this.status = status;
      this.code = code;
      this.kind = kind; // "network", "deadline" or "answer"
    }
  }

  function mapError(path, status, body, write) {
    const message = body && typeof body.message === "string" ? body.message : null;
    if (path === "/api/setup/password") return message || TEXT.setupNotSaved;
    if (status === 401) return path === "/api/login" ? TEXT.badPassword : TEXT.sessionEnded;
    if (status === 403 && !write) return TEXT.sessionEnded;
    if (path.startsWith("/api/devices")) {
      if (body && typeof body.error === "string" && message) return message;
      return status === 429 ? TEXT.tooMany : TEXT.device;
    }
    if (SETTINGS_PATHS.includes(path)) {
      if (message) return message;
      if (status === 422) return path === "/api/host-name" ? TEXT.hostName422 : TEXT.addresses422;
    }
    if (status === 503 && path === "/api/start") return TEXT.startFailed;
    if (status === 429) return TEXT.tooMany;
    if (status === 409) return TEXT.busy;
    return TEXT.general;
  }

  async function request(path, body) {
    const write = body !== undefined;
    const controller = new AbortController();
    const deadline = setTimeout(() => controller.abort(), REQUEST_DEADLINE_MS);
    const options = { method: write ? "POST" : "GET", credentials: "same-origin", cache: "no-store",
      signal: controller.signal, headers: {} };
    const held = token();
    if (held) options.headers["x-vantorel-csrf"] = held;
    if (write) {
      options.headers["content-type"] = "application/json";
      options.body = JSON.stringify(body);
    }
    let answer;
    try {
      answer = await fetch(path, options);
    } catch (error) {
      clearTimeout(deadline);
      if (controller.signal.aborted) throw new RequestError(TEXT.tooSlow, 0, null, "deadline");
      throw new RequestError(TEXT.unreachable, 0, null, "network");
    }
    let text = "";
    try {
      text = await answer.text();
    } catch (error) {
      clearTimeout(deadline);
      if (controller.signal.aborted) throw new RequestError(TEXT.tooSlow, 0, null, "deadline");
      throw new RequestError(TEXT.unreachable, 0, null, "network");
    }
    clearTimeout(deadline);
    let parsed = null;
    try { parsed = text ? JSON.parse(text) : null; } catch (error) { parsed = null; }
    if (!answer.ok) {
      const code = parsed && typeof parsed.error === "string" ? parsed.error : null;
      const failure = new RequestError(mapError(path, answer.status, parsed, write), answer.status, code, "answer");
      // A read refused with 403 lacks the session's token: the session is not this tab's.
      if (answer.status === 401 || (answer.status === 403 && !write)) sessionEnded();
      throw failure;
    }
    // A sign-in, a first-run setup and a local session hand over the session's token.
    const handed = answer.headers.get("x-vantorel-csrf");
    if (handed) keepToken(handed);
    if (answer.status === 204) return undefined;
    return parsed;
  }

  // ---- small helpers ----

  function show(element, visible) { element.hidden = !visible; }

  function setResult(element, look, text) {
    element.className = "result " + look;
    element.textContent = text;
    show(element, text !== "");
  }

  function notice(text) {
    $("notice").textContent = text;
    show($("notice"), Boolean(text));
  }

  let copiedTimer = null;
  function copied(text) {
    $("copied").textContent = text;
    show($("copied"), true);
    clearTimeout(copiedTimer);
    copiedTimer = setTimeout(() => show($("copied"), false), 3400);
  }

  async function copyText(text) {
    if (!navigator.clipboard) return false;
    try { await navigator.clipboard.writeText(text); return true; } catch (error) { return false; }
  }

  function formatBytes(count) {
    const units = ["B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"];
    let value = Number(count) || 0;
    let unit = 0;
    while (value >= 1024 && unit < units.length - 1) { value /= 1024; unit += 1; }
    const rounded = Math.floor(value * 10) / 10;
    return (unit === 0 ? String(Math.floor(value)) : String(rounded)) + " " + units[unit];
  }

  function percent(part, total) { return String(Math.round((part / total) * 1000) / 10) + "%"; }

  function groupCode(code) { return String(code || "").replace(/\s+/g, "").match(/.{1,4}/g)?.join(" ") ?? ""; }

  // A QR code from the host, kept only when it is plain SVG drawing.
  function sanitisedSvg(text) {
    if (typeof text !== "string" || text === "") return null;
    // Event-handler attributes are renamed before parsing (the allow-list below drops them):
    // parsing one already hands it to the page's CSP, which blocks it but reports a violation.
    const parsed = new DOMParser().parseFromString(text.replace(/(\s)(on)/gi, "$1x-$2"), "image/svg+xml");
    const root = parsed.documentElement;
    if (!root || root.namespaceURI !== SVG_NS || root.localName !== "svg") return null;
    const allowedElements = ["svg", "path", "rect", "g"];
    const allowedAttributes = ["xmlns", "version", "width", "height", "viewBox", "shape-rendering", "fill", "d", "x", "y",
      "stroke"];
    const elements = [root, ...root.querySelectorAll("*")];
    for (const element of elements) {
      if (element.namespaceURI !== SVG_NS || !allowedElements.includes(element.localName)) return null;
    }
    for (const element of elements) {
      for (const attribute of [...element.attributes]) {
        if (!allowedAttributes.includes(attribute.name)) element.removeAttribute(attribute.name);
      }
    }
    root.setAttribute("aria-hidden", "true");
    return document.importNode(root, true);
  }

  function showQr(container, svgText) {
    container.replaceChildren();
    const svg = sanitisedSvg(svgText);
    if (svg) container.append(svg);
    return Boolean(svg);
  }

  // ---- panels and frame ----

  function showPanel(name) {
    show($("sign-in-panel"), name === "sign-in");
    show($("setup-panel"), name === "setup");
    show($("setup-pending-panel"), name === "setup-pending");
    show($("host-panel"), name === "host");
    page.hostPanelShown = name === "host";
    show($("sign-out"), name === "host" && !page.localWithoutPassword);
  }

  function transportTexts() {
    let line;
    let footer;
    if (!page.status) {
      line = overHttps ? "Private by design. Password protected. Served over HTTPS." :
        "Private administration. Password protected. HTTP.";
      footer = overHttps ? "Private administration · HTTPS" : "Private administration · HTTP";
    } else if (page.localWithoutPassword) {
      line = "Private administration. No password on this computer.";
      footer = "Private administration · This computer only";
    } else if (overHttps) {
      line = "Private by design. Password protected. Served over HTTPS.";
      footer = "Private administration · HTTPS";
    } else if (page.status.allowed_network) {
      line = "Private by design. Password protected. Home-network access uses HTTPS.";
      footer = "Private administration · Home network over HTTPS";
    } else {
      line = "Private by design. Password protected. Only this computer can connect.";
      footer = "Private administration · This computer only";
    }
    $("sign-in-transport").textContent = line;
    $("footer-transport").textContent = footer;
  }

  function updateTitle() {
    const status = page.status;
    const pairing = devices.view;
    if (status && status.pending_account_pairing) document.title = "PIN ready · Vantorel";
    else if (pairing && pairing.state === "comparing" && !pairing.client_approved) document.title = "Compare code · Vantorel";
    else if (status && status.state === "error") document.title = "Needs attention · Vantorel";
    else document.title = "Home Host · Vantorel";
  }

  // ---- start-up, setup and sign-in ----

  function takeSetupToken() {
    const fragment = location.hash.startsWith("#") ? location.hash.slice(1) : "";
    if (!fragment) return null;
    const token = new URLSearchParams(fragment).get("setup");
    history.replaceState(history.state, "", location.pathname + location.search);
    return token;
  }

  async function loadAdministration(token) {
    stopLive();
    if (page.administrationLoading) {
      page.queuedToken = token;
      return;
    }
    page.administrationLoading = true;
    let next = token;
    try {
      for (;;) {
        if (next !== null && next !== undefined) page.claimToken = overHttps ? null : next;
        page.queuedToken = null;
        const view = await request("/api/setup");
        page.command = view && typeof view.command === "string" && view.command ? view.command : null;
        page.localWithoutPassword = Boolean(view && view.local_without_password) && !overHttps;
        if (view && view.required) {
          showSetup(view);
        } else {
          if (page.localWithoutPassword) await request("/api/local-session", {});
          const status = await request("/api/status");
          display(status, page.hostPanelShown);
          notice("");
        }
        if (page.queuedToken === null) break;
        next = page.queuedToken;
      }
    } catch (error) {
      if (error.status === 401 || error.status === 403) showPanel("sign-in");
      else notice("Could not reach your host. Check that Vantorel is running.");
    } finally {
      page.administrationLoading = false;
      transportTexts();
      startLive();
    }
  }

  function showSetup(view) {
    if (!overHttps && page.claimToken) {
      showPanel("setup");
      show($("setup-error"), false);
      return;
    }
    showPending(page.command);
  }

  function showPending(command) {
    showPanel("setup-pending");
    let text;
    if (overHttps) text = "Finish administration setup on the computer that runs Vantorel. A password is required to sign in from another device.";
    else if (command) text = "Finish administration setup with a fresh setup link: stop Vantorel on the computer that runs it, run the command below there and open the setup address it prints.";
    else text = "Finish setup with the setup address Vantorel printed when it started on this computer. You can choose a password or continue without one on this computer.";
    $("setup-pending-text").textContent = text;
    $("setup-command").textContent = command || "";
    show($("setup-command"), !overHttps && Boolean(command));
  }

  async function completeSetup(password) {
    const token = page.claimToken;
    $("setup-password").value = "";
    $("setup-repeat").value = "";
    try {
      await request("/api/setup/password", { token, password });
      page.claimToken = null;
      if (password === null) page.localWithoutPassword = true;
      const status = await request("/api/status");
      display(status, false);
      notice(password === null ? "Home Host is ready. Administration opens without a password on this computer." :
        "Your administration password is set. Use it to sign in here and from your home network.");
    } catch (error) {
      if (error.status === 401 || error.status === 409) {
        page.claimToken = null;
        showPending(page.command);
        setResult($("setup-pending-error"), "error", error.message);
      } else {
        setResult($("setup-error"), "error", error.message);
      }
    }
  }

  $("setup-skip").addEventListener("click", () => completeSetup(null));
  $("setup-form").addEventListener("submit", (event) => {
    event.preventDefault();
    const first = $("setup-password").value;
    const second = $("setup-repeat").value;
    if (first !== second) {
      setResult($("setup-error"), "error", "The two passwords differ. Type the same password twice.");
      return;
    }
    completeSetup(first);
  });

  $("sign-in-form").addEventListener("submit", async (event) => {
    event.preventDefault();
    const password = $("sign-in-password").value;
    $("sign-in-password").value = "";
    try {
      await request("/api/login", { password });
      const status = await request("/api/status");
      display(status, false);
      notice("");
    } catch (error) {
      notice(error.message);
    }
  });

  function signOut() {
    keepToken("");
    page.status = null;
    stopLive();
    showPanel("sign-in");
    if ($("pin-dialog").open) $("pin-dialog").close();
    show($("start-stop-result"), false);
    devices.forget();
    show($("device-error"), false);
    transportTexts();
    if (page.localWithoutPassword) loadAdministration(null);
  }

  // A 401 or the live stream's 4401 ends the session in the page; a page that was signed in
  // says why it shows the sign-in form again.
  function sessionEnded() {
    const signedIn = page.hostPanelShown;
    signOut();
    if (signedIn) notice(TEXT.sessionEnded);
  }

  $("sign-out").addEventListener("click", async () => {
    try { await request("/api/logout", {}); } catch (error) { /* the page signs out anyway */ }
    signOut();
  });

  // ---- status rendering ----

  function display(status, preserveEdits) {
    if (!status || typeof status !== "object") return;
    page.status = status;
    page.running = ["running", "starting", "stopping"].includes(status.state);
    showPanel("host");
    renderStatusCard(status);
    renderTraffic(status);
    account.render(status);
    devices.renderPairing(status.home_pairing);
    settings.render(status, preserveEdits);
    transportTexts();
    // Only what exists on this machine: the page's address and the command that starts the host.
    $("lifecycle").textContent = status.startup === "macos_sign_in" && page.command && status.administration_url ?
      "Stopping the VPN leaves this administration page available at " + status.administration_url +
        ". When the host is not running, start it again with " + page.command + "." :
      "Stopping the VPN leaves this administration page available.";
    updateTitle();
    if (!preserveEdits) settings.reload();
    startLive();
  }

  function renderStatusCard(status) {
    const linked = Boolean(status.account_linked);
    const state = String(status.state || "");
    $("status-pill").textContent = state === "error" ? "Needs attention" : !linked ? "Not linked" : state;
    let title;
    if (state === "error") title = "Your host needs attention.";
    else if (!linked) title = "Link this host to your Vantorel account to start.";
    else if (state === "running") title = "Your home is within reach.";
    else if (state === "stopped") title = "The VPN is stopped.";
    else title = "Your host is " + state + ".";
    $("status-title").textContent = title;
    let message;
    if (state === "error") message = status.message || "";
    else if (!linked) message = "Add this host on the Vantorel website with the public ID or QR code in the account-linking card below.";
    else if (state === "running") message = "";
    else message = status.message || "";
    $("status-message").textContent = message;
    show($("status-message"), message !== "");
    updateStartStop();
    show($("link-home"), !linked);
  }

  function updateStartStop() {
    const status = page.status;
    const button = $("start-stop");
    if (!status) return;
    const stopping = status.state === "stopping";
    button.textContent = stopping ? "Stopping…" : page.running ? "Stop VPN" : "Start VPN";
    button.disabled = stopping || page.controlsBusy || button.getAttribute("aria-busy") === "true";
    button.classList.toggle("main", Boolean(status.account_linked));
  }

  function renderTraffic(status) {
    const sent = Number(status.bytes_sent) || 0;
    const received = Number(status.bytes_received) || 0;
    const total = sent + received;
    $("traffic-relays").textContent = String(Number(status.relays) || 0);
    $("traffic-sent").textContent = formatBytes(sent);
    $("traffic-received").textContent = formatBytes(received);
    $("traffic-total").textContent = formatBytes(total);
    $("traffic-sent-share").textContent = total === 0 ? "No data sent yet" : percent(sent, total) + " of traffic";
    $("traffic-received-share").textContent = total === 0 ? "No data received yet" : percent(received, total) + " of traffic";
    const share = total === 0 ? 0 : (sent / total) * 100;
    $("ring-sent").setAttribute("stroke-dasharray", share.toFixed(1) + " " + (100 - share).toFixed(1));
    $("traffic-updated").textContent = "Live · " + new Date().toLocaleTimeString();
    $("traffic-forwarding").textContent = "Forwarding: userspace";
  }

  // A failed start or stop says so beside its button.
  function startStopFailed(text) {
    notice("");
    setResult($("start-stop-result"), "error", text);
  }

  $("start-stop").addEventListener("click", async () => {
    const button = $("start-stop");
    const stopping = page.running;
    show($("start-stop-result"), false);
    notice(stopping ? "Stopping the VPN. Administration will stay available…" : "Starting your host securely…");
    button.setAttribute("aria-busy", "true");
    button.disabled = true;
    try {
      const status = await request(stopping ? "/api/stop" : "/api/start", {});
      button.removeAttribute("aria-busy");
      display(status, true);
      notice("");
    } catch (error) {
      button.removeAttribute("aria-busy");
      if (error.status === 401) return;
      try {
        display(await request("/api/status"), true);
      } catch (again) {
        if (again.status === 401) return;
        startStopFailed("Could not confirm the current host state. Live updates will reconnect automatically.");
        return;
      }
      const unreported = error.message === TEXT.startFailed && !(page.status && page.status.support_report);
      startStopFailed(unreported ? TEXT.startFailedUnreported : error.message);
    } finally {
      updateStartStop();
    }
  });

  $("link-home").addEventListener("click", () => account.highlight());

  // ---- live stream ----

  function withoutTransient(value) {
    const skipped = ["bytes_sent", "bytes_received", "relays", "expires_in_millis", "file_transfer_frames_refused"];
    if (Array.isArray(value)) return value.map(withoutTransient);
    if (value && typeof value === "object") {
      const copy = {};
      for (const [key, inner] of Object.entries(value)) {
        if (!skipped.includes(key)) copy[key] = withoutTransient(inner);
      }
      return copy;
    }
    return value;
  }

  function stopLive() {
    const live = page.live;
    page.live = null;
    if (!live) return;
    live.stopped = true;
    clearTimeout(live.timer);
    if (live.socket) live.socket.close();
  }

  function startLive() {
    if (page.live || !page.hostPanelShown || page.administrationLoading) return;
    const live = { stopped: false, socket: null, timer: null };
    page.live = live;
    try {
      connectLive(live);
    } catch (error) {
      notice("Live host status could not connect. Check that Vantorel is running.");
    }
  }

  function connectLive(live) {
    const socket = new WebSocket((overHttps ? "wss://" : "ws://") + location.host + "/api/live");
    live.socket = socket;
    let opened = false;
    let received = false;
    live.timer = setTimeout(() => { if (!opened) socket.close(); }, LIVE_OPEN_DEADLINE_MS);
    socket.addEventListener("open", () => {
      opened = true;
      clearTimeout(live.timer);
      devices.revisionFloor = null;
      // The stream's first message proves the session's token; the host sends nothing before.
      socket.send(token());
    });
    socket.addEventListener("message", (event) => {
      received = true;
      let message;
      try { message = JSON.parse(event.data); } catch (error) { message = undefined; }
      if (!message || typeof message !== "object") {
        notice("Your host sent an invalid live update. Reconnecting automatically…");
        socket.close();
        return;
      }
      const { devices: list, ...status } = message;
      const signature = JSON.stringify(withoutTransient(status));
      if (signature !== page.liveStatusSignature) {
        page.liveStatusSignature = signature;
        display(status, true);
      } else {
        page.status = status;
        renderTraffic(status);
      }
      const listSignature = JSON.stringify(list === undefined ? null : list);
      if (listSignature !== page.liveDevicesSignature) {
        page.liveDevicesSignature = listSignature;
        devices.renderList(Array.isArray(list) ? list : null);
      }
      if (page.liveFailures > 0 || $("notice").textContent.startsWith("Connection to your host was interrupted")) notice("");
      page.liveFailures = 0;
    });
    socket.addEventListener("close", (event) => {
      clearTimeout(live.timer);
      if (live.stopped || page.live !== live) return;
      if (event.code === 4401) {
        page.live = null;
        sessionEnded();
        return;
      }
      if (!page.hostPanelShown) {
        page.live = null;
        return;
      }
      // A refused upgrade, or a stream that refused the token, looks like any failed
      // connection; a read tells whether the session ended, which signs the page out instead
      // of reconnecting for ever.
      if (!received) request("/api/status").catch(() => {});
      page.liveFailures = Math.min(page.liveFailures + 1, 6);
      notice("Connection to your host was interrupted. Reconnecting automatically…");
      const wait = Math.min(30000, 1000 * 2 ** (page.liveFailures - 1));
      live.timer = setTimeout(() => {
        if (live.stopped || page.live !== live) return;
        try {
          connectLive(live);
        } catch (error) {
          notice("Live host status could not connect. Check that Vantorel is running.");
        }
      }, wait);
    });
  }

  function restartLive() {
    stopLive();
    startLive();
  }

  window.addEventListener("pagehide", stopLive);
  window.addEventListener("pageshow", () => startLive());
  document.addEventListener("visibilitychange", () => { if (document.visibilityState === "visible") startLive(); });
  window.addEventListener("online", restartLive);

  // ---- devices ----

  const devices = {
    view: null,
    invitation: null,
    revisionFloor: null,
    sawActive: false,
    names: new Map(),
    focusedPairs: new Set(),
    list: null,
    removing: null,
    busy: false,
    requesting: false,
    countdown: null,
    successTimer: null,

    forget() {
      this.view = null;
      this.invitation = null;
      this.revisionFloor = null;
      this.sawActive = false;
      this.names.clear();
      this.focusedPairs.clear();
      this.list = null;
      this.removing = null;
      this.busy = false;
      this.requesting = false;
      clearInterval(this.countdown);
      page.liveDevicesSignature = null;
      show($("invitation-panel"), false);
      show($("compare-panel"), false);
      show($("outcome-panel"), false);
      this.renderList(null);
    },

    gate() {
      const status = page.status;
      if (!status) return "Checking whether this host can add a device…";
      if (!status.account_linked) return TEXT.notLinked;
      if (status.state !== "running") {
        return status.state === "starting" ? "Your host is still starting. You can add a device as soon as it is running." :
          "Start the VPN to add a device. Pairing runs through your running host.";
      }
      if (!this.view) return "Device pairing is not available yet. Waiting for live host status…";
      return null;
    },

    updateControls() {
      const state = this.view ? this.view.state : "idle";
      const inviting = state === "inviting";
      const comparing = state === "comparing";
      const gate = this.gate();
      let help;
      if (this.requesting) help = "Preparing your pairing code… The QR code and copyable text will appear here.";
      else if (inviting) help = "Scan the pairing code on your device, or stop pairing to close it.";
      else if (comparing) help = "Confirm the comparison code on the connecting device.";
      else help = gate ?? "Ready when your new device is. The pairing code stays valid for a few minutes.";
      const helpLine = $("device-help");
      if (helpLine.dataset.text !== help) {
        // Rebuilt only when it changes, so a focused link keeps its focus.
        helpLine.dataset.text = help;
        helpLine.textContent = help;
        if (help === TEXT.notLinked) {
          const link = document.createElement("a");
          link.href = ACCOUNT_HOSTS_URL;
          link.textContent = "Open your Vantorel account";
          helpLine.append(" ", link);
        }
      }
      const add = $("add-device");
      add.textContent = this.requesting ? "Preparing code…" : "Add device";
      add.disabled = this.busy || page.controlsBusy || inviting || comparing || gate !== null;
      $("stop-pairing").disabled = this.busy || !inviting;
      $("cancel-pairing").disabled = this.busy || !comparing;
      const own = inviting && this.invitation && this.invitation.invitation_id === this.view.invitation_id;
      $("copy-code").disabled = !own;
      for (const button of $("device-list").querySelectorAll("button.remove, button.confirm, button.keep")) button.disabled = this.busy;
    },

    announce(text) { $("device-live").textContent = text; },

    outcomeText(view) {
      if (view.state === "paired") {
        const name = this.names.get(view.pair_id);
        return (name ? name + " is" : "Your device is") +
          " registered with Vantorel and allowed on this host. Finish setup in the Vantorel app on the device before connecting.";
      }
      if (view.state === "rejected") return "Pairing was rejected or cancelled on this host or on the device. No device was added.";
      if (view.state === "expired") return "The pairing code expired before pairing finished. No device was added.";
      switch (view.failure) {
        case "account_not_linked":
          return "This host is not linked to your Vantorel account, so this device was not added. Link the host, then pair the device again.";
        case "identity_ownership":
          return "This device is already registered with another home host or Vantorel account, so it was not added here. Remove it there first, then pair it again.";
        case "registration_unavailable":
          return "Vantorel could not confirm the registration in time, so no device was added. Check this host’s internet connection and try again.";
        case "rejected":
          return "Vantorel declined to register this device, so it was not added. Try again, or contact support if it keeps happening.";
        default:
          return (typeof view.failure_message === "string" && view.failure_message ? view.failure_message : "Pairing could not finish.") +
            " No device was added.";
      }
    },

    renderPairing(view) {
      if (!view || typeof view !== "object" || typeof view.state !== "string") {
        this.updateControls();
        return;
      }
      const revision = Number(view.revision) || 0;
      if (this.revisionFloor !== null && revision < this.revisionFloor) return;
      this.revisionFloor = revision;
      const previous = this.view;
      const changed = !previous || previous.revision !== view.revision || previous.state !== view.state;
      this.view = view;
      if (!changed) {
        this.updateControls();
        updateTitle();
        return;
      }
      const inviting = view.state === "inviting";
      const comparing = view.state === "comparing";
      show($("invitation-panel"), inviting);
      show($("compare-panel"), comparing);
      if (inviting) {
        const own = this.invitation && this.invitation.invitation_id === view.invitation_id;
        show($("invitation-qr"), Boolean(own));
        show($("invitation-code"), Boolean(own));
        show($("invitation-code-label"), Boolean(own));
        if (own) {
          showQr($("invitation-qr"), this.invitation.qr_svg);
          $("invitation-code").value = String(this.invitation.invitation || "");
          $("invitation-text").textContent = "Open the Vantorel app on the device you want to add, then scan this code or paste the code text. Share it with that device only.";
        } else {
          $("invitation-qr").replaceChildren();
          $("invitation-code").value = "";
          $("invitation-text").textContent = "A pairing code is already shown in another administration session. Use that session, stop pairing here, or wait for the code to expire.";
        }
      }
      if (comparing) {
        const name = typeof view.client_name === "string" ? view.client_name : "";
        if (name) this.names.set(view.pair_id, name);
        $("compare-name").textContent = name;
        $("compare-code").textContent = groupCode(view.verification_code);
        $("compare-text").textContent = view.client_approved ? "Confirmed on the device. Registering it with Vantorel…" :
          "Waiting for the verification code on the connecting device…";
        if (!this.focusedPairs.has(view.pair_id)) {
          this.focusedPairs.add(view.pair_id);
          $("compare-panel").focus();
        }
      }
      this.startCountdown(view);
      const ended = ["paired", "rejected", "expired", "failed"].includes(view.state);
      if (inviting || comparing) {
        this.sawActive = true;
        show($("outcome-panel"), false);
      }
      let announcement = null;
      if (inviting) announcement = "Pairing code ready. Scan or paste it on your new device.";
      if (comparing) {
        announcement = view.client_approved ? "Confirmed on the device. Registering it with Vantorel." :
          (this.names.get(view.pair_id) || "A device") + " wants to join. Enter verification code " +
            groupCode(view.verification_code) + " on the connecting device.";
      }
      if (ended) {
        clearTimeout(this.successTimer);
        if (this.sawActive) {
          const wasComparing = $("compare-panel").contains(document.activeElement);
          const text = this.outcomeText(view);
          $("outcome-text").textContent = text;
          show($("outcome-link"), view.state === "failed" && view.failure === "account_not_linked");
          show($("outcome-panel"), true);
          if (wasComparing) $("outcome-panel").focus();
          announcement = text;
          this.sawActive = false;
          if (view.state === "paired") this.successTimer = setTimeout(() => show($("outcome-panel"), false), 10000);
        } else {
          show($("outcome-panel"), false);
        }
      }
      if (previous && announcement) this.announce(announcement);
      this.updateControls();
      updateTitle();
    },

    startCountdown(view) {
      clearInterval(this.countdown);
      const active = view.state === "inviting" || view.state === "comparing";
      if (!active || typeof view.expires_in_millis !== "number") {
        $("invitation-countdown").textContent = "";
        $("compare-countdown").textContent = "";
        return;
      }
      const ends = Date.now() + view.expires_in_millis;
      const tick = () => {
        const seconds = Math.max(0, Math.ceil((ends - Date.now()) / 1000));
        const text = seconds === 0 ? "a moment" : Math.floor(seconds / 60) + ":" + String(seconds % 60).padStart(2, "0");
        $("invitation-countdown").textContent = text;
        $("compare-countdown").textContent = text;
        if (seconds === 0) clearInterval(this.countdown);
      };
      tick();
      this.countdown = setInterval(tick, 1000);
    },

    showError(error) {
      if (error.status === 401) return;
      const text = error.kind === "network" ? TEXT.unreachable : error.kind === "deadline" ? TEXT.tooSlow : error.message;
      setResult($("device-error"), "error", text);
    },

    async add() {
      this.busy = true;
      this.requesting = true;
      this.invitation = null;
      show($("device-error"), false);
      this.announce("Preparing your pairing code…");
      this.updateControls();
      try {
        const invitation = await request("/api/devices/pairing", {});
        this.invitation = invitation;
        this.view = null;
        this.renderPairing(invitation && invitation.pairing);
      } catch (error) {
        this.showError(error);
      } finally {
        this.busy = false;
        this.requesting = false;
        this.updateControls();
        if (!$("invitation-panel").hidden && !$("copy-code").disabled) $("copy-code").focus();
      }
    },

    async refresh() {
      this.renderPairing(await request("/api/devices/pairing"));
    },

    async stop() {
      if (!this.view) return;
      this.busy = true;
      this.updateControls();
      try {
        this.renderPairing(await request("/api/devices/pairing/cancel", { invitation_id: this.view.invitation_id }));
      } catch (error) {
        if (error.code === "changed") {
          try { await this.refresh(); } catch (again) { this.showError(again); }
        } else {
          this.showError(error);
        }
      } finally {
        this.busy = false;
        this.updateControls();
        if (!$("add-device").disabled) $("add-device").focus();
        else if (!$("outcome-panel").hidden) $("outcome-panel").focus();
      }
    },

    async cancel() {
      if (!this.view) return;
      this.busy = true;
      this.updateControls();
      try {
        this.renderPairing(await request("/api/devices/pairing/decision", { pair_id: this.view.pair_id, reject: true }));
      } catch (error) {
        if (error.code === "changed") {
          try { await this.refresh(); } catch (again) { this.showError(again); }
          setResult($("device-error"), "error", "The pairing changed before it could be cancelled. Check the current pairing state.");
        } else {
          this.showError(error);
        }
      } finally {
        this.busy = false;
        this.updateControls();
      }
    },

    renderList(list) {
      this.list = list;
      const container = $("device-list");
      container.replaceChildren();
      if (list === null) {
        $("device-list-empty").textContent = "Saved devices are unavailable right now. Waiting for live host status…";
      } else if (list.length === 0) {
        $("device-list-empty").textContent = "No devices are allowed on this host yet. Choose Add device to pair your first one.";
      }
      show($("device-list-empty"), list === null || list.length === 0);
      if (!list) return;
      if (this.removing !== null && !list.some((device) => device && device.identity === this.removing)) this.removing = null;
      for (const device of list) {
        if (device && typeof device === "object") container.append(this.row(device));
      }
    },

    row(device) {
      const identity = String(device.identity ?? "");
      const name = String(device.display_name ?? "");
      const item = document.createElement("li");
      item.dataset.identity = identity;
      if (this.removing === identity) {
        const question = document.createElement("span");
        question.textContent = "Remove " + name + "? It is disconnected right away and has to pair again to come back.";
        const confirm = document.createElement("button");
        confirm.type = "button";
        confirm.textContent = "Remove device";
        const keep = document.createElement("button");
        keep.type = "button";
        keep.textContent = "Keep device";
        const close = () => {
          this.removing = null;
          this.renderList(this.list);
          this.focusRow(identity, "button.remove");
        };
        keep.className = "keep";
        keep.addEventListener("click", close);
        item.addEventListener("keydown", (event) => { if (event.key === "Escape") close(); });
        confirm.className = "confirm";
        confirm.addEventListener("click", () => this.remove(identity, name));
        confirm.disabled = keep.disabled = this.busy;
        item.append(question, confirm, keep);
        return item;
      }
      const label = document.createElement("strong");
      label.textContent = name;
      const short = document.createElement("span");
      short.className = "identity";
      short.textContent = identity.length > 18 ? identity.slice(0, 12) + "…" + identity.slice(-6) : identity;
      short.title = identity;
      const pill = document.createElement("span");
      pill.className = "pill";
      pill.textContent = !device.confirmed ? "Registration pending" : device.connected ? "Connected" : "Allowed";
      const copy = document.createElement("button");
      copy.type = "button";
      copy.textContent = "Copy ID";
      copy.addEventListener("click", async () => {
        copied(await copyText(identity) ? "Identity of " + name + " copied." :
          "Your browser could not copy this identity. Hover over it to read the full value.");
      });
      const remove = document.createElement("button");
      remove.type = "button";
      remove.textContent = "Remove";
      remove.className = "remove";
      remove.addEventListener("click", () => {
        this.removing = identity;
        this.renderList(this.list);
        // Into the question, so that Escape reaches it.
        this.focusRow(identity, "button.keep");
      });
      remove.disabled = this.busy;
      item.append(label, short, pill, copy, remove);
      return item;
    },

    focusRow(identity, selector) {
      const item = [...$("device-list").children].find((row) => row.dataset.identity === identity);
      item?.querySelector(selector)?.focus();
    },

    // A device request, like the pairing requests: one at a time.
    async remove(identity, name) {
      this.busy = true;
      this.updateControls();
      try {
        const answer = await request("/api/devices/" + encodeURIComponent(identity) + "/remove", {});
        this.removing = null;
        const list = answer && Array.isArray(answer.devices) ? answer.devices : [];
        page.liveDevicesSignature = JSON.stringify(list);
        this.busy = false;
        this.renderList(list);
        copied(name + " was removed. It can no longer connect to this host.");
        $("device-list-heading").focus();
      } catch (error) {
        if (error.status === 401) return;
        this.showError(error);
        if (error.code === "unknown_device") this.removing = null;
        this.busy = false;
        this.renderList(this.list);
        if (this.removing === identity) this.focusRow(identity, "button.keep");
        restartLive();
      } finally {
        this.busy = false;
        this.updateControls();
      }
    },
  };

  $("add-device").addEventListener("click", () => devices.add());
  $("stop-pairing").addEventListener("click", () => devices.stop());
  $("cancel-pairing").addEventListener("click", () => devices.cancel());
  $("outcome-dismiss").addEventListener("click", () => show($("outcome-panel"), false));
  $("copy-code").addEventListener("click", async () => {
    if (await copyText($("invitation-code").value)) {
      devices.announce("Code text copied. Paste it into the Vantorel app on your new device.");
    } else {
      $("invitation-code").focus();
      $("invitation-code").select();
      devices.announce("Your browser could not copy automatically. The code text is selected; copy it manually.");
    }
  });

  // ---- account linking ----

  const account = {
    shownIdentity: null,
    loadingIdentity: null,
    lastRegistration: null,

    render(status) {
      const linked = Boolean(status.account_linked);
      $("account-eyebrow").textContent = linked ? "THIS HOST’S IDENTITY" : "LINK YOUR ACCOUNT";
      $("account-title").textContent = linked ? "Part of your Vantorel." : "Link this host to your account.";
      $("account-description").textContent = linked ?
        "This public ID identifies the host in your Vantorel account. Your private identity key stays on this computer." :
        "Open your account on the Vantorel website and add this host with its public ID or QR code shown here. When the website’s request reaches this host, enter the four-digit code shown here on the website.";
      const identity = String(status.identity || "");
      $("public-id").value = identity;
      if (identity !== this.shownIdentity && identity !== this.loadingIdentity) this.loadIdentity(identity);
      const pending = status.pending_account_pairing && typeof status.pending_account_pairing === "object" ?
        status.pending_account_pairing : null;
      $("account-waiting").textContent = !linked && !pending ? "Waiting for a linking request from your Vantorel account." : "";
      show($("account-request"), Boolean(pending));
      if (pending) {
        $("account-code").value = String(pending.verification_code ?? "");
        const expires = new Date(Number(pending.expires_at) * 1000).toLocaleTimeString();
        $("account-expiry").textContent = (linked ? "This host is already linked. " : "") +
          "Use this code only for the Vantorel account request you just started. It expires at " + expires + ".";
        if (pending.registration_id !== this.lastRegistration) {
          this.lastRegistration = pending.registration_id;
          this.openPin();
          $("account-live").textContent = "Account-linking request received. Enter the four-digit PIN on the Vantorel website.";
        } else if ($("pin-dialog").open) {
          this.fillPin();
        }
      } else if ($("pin-dialog").open) {
        $("pin-dialog").close();
      }
      const error = typeof status.pairing_error === "string" ? status.pairing_error : "";
      setResult($("account-error"), "error", error);
      const command = typeof status.pairing_code_command === "string" ? status.pairing_code_command : "";
      $("account-command-text").textContent = command;
      show($("account-command"), command !== "");
    },

    async loadIdentity(identity) {
      this.loadingIdentity = identity;
      try {
        const view = await request("/api/identity");
        if (view && view.identity === identity && page.status && page.status.identity === identity) {
          show($("identity-qr"), showQr($("identity-qr"), view.qr_svg));
          this.shownIdentity = identity;
        }
      } catch (error) {
        show($("identity-qr"), false);
        this.shownIdentity = identity;
      } finally {
        this.loadingIdentity = null;
      }
    },

    fillPin() {
      const code = page.status && page.status.pending_account_pairing ?
        String(page.status.pending_account_pairing.verification_code ?? "") : "";
      $("pin-tiles").replaceChildren(...[...code].map((digit) => {
        const tile = document.createElement("span");
        tile.textContent = digit;
        return tile;
      }));
    },

    openPin() {
      this.fillPin();
      $("pin-result").textContent = "";
      if (!$("pin-dialog").open) $("pin-dialog").showModal();
    },

    highlight() {
      const target = $("public-id");
      const card = $("account-card");
      const reduced = matchMedia("(prefers-reduced-motion: reduce)").matches;
      target.scrollIntoView({ block: "center", behavior: reduced ? "auto" : "smooth" });
      const observer = new IntersectionObserver((entries) => {
        if (!entries.some((entry) => entry.intersectionRatio >= 1)) return;
        observer.disconnect();
        target.focus();
        if (!reduced) {
          card.classList.remove("pulse");
          void card.offsetWidth;
          card.classList.add("pulse");
        }
      }, { threshold: 1 });
      observer.observe(target);
    },
  };

  $("view-pin").addEventListener("click", () => account.openPin());
  $("pin-done").addEventListener("click", () => $("pin-dialog").close());
  $("pin-copy").addEventListener("click", async () => {
    const code = $("account-code").value;
    $("pin-result").textContent = await copyText(code) ? "PIN copied. Paste it into your confirmation screen." :
      "Copy unavailable. Select the four digits and copy them manually.";
  });
  $("copy-account-code").addEventListener("click", async () => {
    const code = $("account-code").value;
    if (!page.status || !page.status.pending_account_pairing || !code) notice("No active account-linking code is available.");
    else if (await copyText(code)) copied("Four-digit account-linking code copied. Enter it only on the Vantorel website request you started.");
    else notice("This browser cannot copy the code. Select and copy it manually.");
  });
  $("copy-public-id").addEventListener("click", async () => {
    if (await copyText($("public-id").value)) copied("Public ID copied");
  });
  $("account-card").addEventListener("animationend", () => $("account-card").classList.remove("pulse"));

  // ---- settings cards ----

  const settings = {
    savedHostName: null,
    savedDns: [],
    dnsShown: false,
    savedAccess: null,
    lan: null,
    connections: [],
    passwordConfigured: undefined,
    passwordLoading: false,
    sharingBusy: false,

    render(status, preserveEdits) {
      this.renderHostName(status, preserveEdits);
      this.renderHomeNetwork(status);
      this.renderAccess(status, preserveEdits);
      this.renderDns(status, preserveEdits);
      this.renderLanSummary(status);
      this.renderPassword(status);
      this.renderSharing(status);
      const report = typeof status.support_report === "string" ? status.support_report : "";
      $("support-report").textContent = report;
      show($("support-card"), report !== "");
      this.updateControls();
    },

    reload() {
      this.loadLan();
      this.loadConnections(false);
    },

    updateControls() {
      const busy = page.controlsBusy;
      const status = page.status || {};
      const name = $("host-name-input").value.trim();
      const nameValid = this.validName(name, status.host_name_max_bytes);
      show($("host-name-invalid"), name !== "" && !nameValid);
      $("host-name-save").disabled = busy || !nameValid || name === this.savedHostName;
      $("rename").disabled = busy;
      $("home-apply").disabled = busy;
      $("home-refresh").disabled = busy;
      const access = this.selectedAccess();
      $("access-apply").disabled = busy || access === null || access === this.savedAccess;
      const requested = this.requestedDns();
      const differs = requested.length !== this.savedDns.length || requested.some((server, at) => server !== this.savedDns[at]);
      $("dns-apply").disabled = busy || !differs || (this.dnsMode() === "custom" && requested.length === 0);
      $("dns-input").disabled = this.dnsMode() !== "custom";
      const lanOn = Boolean(this.lan && this.lan.enabled);
      $("lan-enabled").disabled = busy || (page.localWithoutPassword && !lanOn);
      show($("lan-fields"), $("lan-enabled").checked);
      $("lan-save").disabled = busy || !(this.lanDiffers() || (this.lan && this.lan.error));
      $("password-clear").disabled = !this.passwordConfigured;
      updateStartStop();
      devices.updateControls();
    },

    validName(name, maxBytes) {
      if (name === "") return false;
      if (/[\u0000-\u001f\u007f-\u009f]/.test(name)) return false;
      return new TextEncoder().encode(name).length <= (Number(maxBytes) || 63);
    },

    renderHostName(status, preserveEdits) {
      this.savedHostName = String(status.host_name ?? "");
      $("host-name").textContent = this.savedHostName;
      $("host-name-caption").textContent = status.account_linked ?
        "Your host’s name syncs with your Vantorel account while the VPN runs." :
        "Saved on this computer. Link your account to make this host part of your Vantorel.";
      if ($("host-name-form").hidden || !preserveEdits) {
        if (!$("host-name-form").hidden && !preserveEdits) show($("host-name-form"), false);
        $("host-name-input").value = this.savedHostName;
      }
    },

    renderHomeNetwork(status) {
      const home = status.home_network && typeof status.home_network === "object" ? status.home_network : {};
      if (home.interface) {
        const known = this.connections.find((connection) => connection.interface === home.interface);
        $("home-current").textContent = "Current · " + (known ? String(known.name) : "Detected home connection");
      } else {
        $("home-current").textContent = "No home connection detected yet";
      }
      const networks = Array.isArray(home.networks) ? home.networks.map(String) : [];
      $("home-scope").textContent = networks.length ? "Home network · " + networks.join(" · ") :
        "Connect to your home Wi-Fi or Ethernet, then start your host. You can also refresh connections here.";
    },

    async loadConnections(manual) {
      try {
        const answer = await request("/api/home-network");
        const list = Array.isArray(answer) ? answer : Array.isArray(answer && answer.connections) ? answer.connections : [];
        this.connections = list.filter((item) => item && typeof item === "object");
        const select = $("home-select");
        const previous = select.value;
        const automatic = document.createElement("option");
        automatic.value = "";
        automatic.textContent = "Automatic · detect my home connection";
        select.replaceChildren(automatic, ...this.connections.map((connection) => {
          const option = document.createElement("option");
          option.value = String(connection.interface ?? "");
          option.textContent = String(connection.name ?? "");
          return option;
        }));
        if ([...select.options].some((option) => option.value === previous)) select.value = previous;
        if (page.status) this.renderHomeNetwork(page.status);
        if (manual) {
          if (this.connections.length) setResult($("home-result"), "success", "Connections refreshed. Automatic is the default; changing it is optional.");
          else setResult($("home-result"), "error", "No active home connection found. Connect to your home Wi-Fi or Ethernet, then refresh.");
        }
      } catch (error) {
        if (error.status !== 401) setResult($("home-result"), "error", error.message);
      }
    },

    selectedAccess() {
      const checked = document.querySelector('input[name="access"]:checked');
      return checked ? checked.value : null;
    },

    renderAccess(status, preserveEdits) {
      // Unsaved edits: a choice other than the one saved before this status.
      const edited = this.savedAccess !== null && this.selectedAccess() !== this.savedAccess;
      this.savedAccess = status.host_access === "internet" ? "internet" : "lan_only";
      const label = (value) => value === "internet" ? "Home network + Internet" : "LAN only";
      $("access-current").textContent = "Selected · " + label(this.savedAccess);
      $("access-effective").textContent = status.state !== "running" ? "VPN not running · Choice saved" :
        this.savedAccess === "internet" ? "Effective · Home network + Internet" : "Effective · LAN only; Internet blocked by your choice";
      if (!(preserveEdits && edited)) {
        for (const input of document.querySelectorAll('input[name="access"]')) input.checked = input.value === this.savedAccess;
      }
    },

    dnsMode() {
      const checked = document.querySelector('input[name="dns-mode"]:checked');
      return checked ? checked.value : "automatic";
    },

    requestedDns() {
      if (this.dnsMode() !== "custom") return [];
      return $("dns-input").value.split(/[\s,]+/).map((piece) => piece.trim()).filter((piece) => piece !== "");
    },

    renderDns(status, preserveEdits) {
      // Unsaved edits: a mode or field text other than the form of the servers saved before.
      const previous = this.savedDns;
      const edited = this.dnsShown && (this.dnsMode() !== (previous.length ? "custom" : "automatic") ||
        $("dns-input").value !== previous.join(", "));
      this.savedDns = Array.isArray(status.dns_servers) ? status.dns_servers.map(String) : [];
      $("dns-current").textContent = "Current · " + (this.savedDns.length ? this.savedDns.join(" · ") : "Automatic");
      if (!(preserveEdits && edited)) {
        this.dnsShown = true;
        const custom = this.savedDns.length > 0;
        for (const input of document.querySelectorAll('input[name="dns-mode"]')) {
          input.checked = input.value === (custom ? "custom" : "automatic");
        }
        $("dns-input").value = this.savedDns.join(", ");
      }
    },

    renderLanSummary(status) {
      const address = status.lan_administration_url || status.administration_url || "";
      $("lan-address").textContent = String(address);
      show($("lan-allowed"), Boolean(status.allowed_network));
      $("lan-allowed").textContent = status.allowed_network ? "Allowed home network · " + String(status.allowed_network) : "";
      let description;
      if (page.localWithoutPassword) description = "Administration opens without a password on this computer. Anyone using this computer can manage the host. Other devices cannot sign in without an administration password.";
      else if (status.allowed_network) description = "Administration stays available on this computer and your selected home subnet. Home-network access uses HTTPS with this host’s own certificate and requires sign-in. Compare its fingerprint before trusting it.";
      else description = "Only this computer can open administration. It listens on the private loopback address and requires your administration sign-in. No certificate installation is needed.";
      $("lan-description").textContent = description;
    },

    lanDiffers() {
      if (!this.lan) return false;
      const enabled = $("lan-enabled").checked;
      if (enabled !== Boolean(this.lan.enabled)) return true;
      if (!enabled) return false;
      return $("lan-ip").value.trim() !== String(this.lan.address ?? "") ||
        $("lan-subnet").value.trim() !== String(this.lan.allowed_network ?? "");
    },

    renderLan(view, keepForm) {
      if (!view || typeof view !== "object") return;
      this.lan = view;
      if (!keepForm) {
        $("lan-enabled").checked = Boolean(view.enabled);
        $("lan-ip").value = String(view.address ?? "");
        $("lan-subnet").value = String(view.allowed_network ?? "");
      }
      show($("lan-fingerprint"), Boolean(view.certificate_sha256));
      $("lan-fingerprint").textContent = view.certificate_sha256 ? "Certificate SHA-256 " + String(view.certificate_sha256) : "";
      const manual = view.firewall && view.firewall.kind === "manual" && page.status && page.status.startup === "macos_sign_in";
      show($("lan-firewall"), Boolean(manual));
      $("lan-firewall").textContent = manual ? "Your firewall may ask whether Vantorel may accept incoming network connections. Choose Allow so devices on your home network can open the address above." : "";
      if (typeof view.error === "string" && view.error) setResult($("lan-result"), "error", view.error);
      this.updateControls();
    },

    async loadLan() {
      try {
        this.renderLan(await request("/api/network"), false);
      } catch (error) {
        if (error.status !== 401) setResult($("lan-result"), "error", error.message);
      }
    },

    renderPassword(status) {
      const present = status.password_access && typeof status.password_access === "object";
      show($("password-card"), Boolean(present));
      if (!present) return;
      const configured = Boolean(status.password_access.configured);
      if (configured !== this.passwordConfigured && !this.passwordLoading) {
        this.passwordConfigured = configured;
        this.loadPassword();
      }
      this.renderPasswordState();
    },

    renderPasswordState() {
      $("password-state").textContent = this.passwordConfigured ? "Password host · Access password set" :
        "Password host · No access password yet";
    },

    renderPasswordView(view) {
      if (!view || typeof view !== "object") return;
      this.passwordConfigured = Boolean(view.configured);
      this.renderPasswordState();
      const shown = this.passwordConfigured && typeof view.host_address === "string";
      show($("password-code"), shown);
      $("password-address").textContent = shown ? view.host_address : "";
      show($("password-qr"), shown && showQr($("password-qr"), view.qr_svg));
      this.updateControls();
    },

    async loadPassword() {
      this.passwordLoading = true;
      try {
        this.renderPasswordView(await request("/api/password-access"));
      } catch (error) {
        if (error.status !== 401) setResult($("password-result"), "error", error.message);
      } finally {
        this.passwordLoading = false;
      }
    },

    renderSharing(status) {
      const enabled = status.file_sharing_enabled;
      show($("sharing-card"), typeof enabled === "boolean");
      if (typeof enabled !== "boolean") return;
      if (!this.sharingBusy) $("sharing-switch").checked = enabled;
      $("sharing-state").textContent = enabled ? "On · Devices can send files to each other" :
        "Off · Devices cannot send files to each other";
    },

    // Runs one settings action: the button busy, the card's result line, `controlsBusy` for
    // the actions that restart the VPN.
    async act({ button, result, working, restarts, run, success }) {
      const label = button.textContent;
      button.disabled = true;
      button.setAttribute("aria-busy", "true");
      notice("");
      if (restarts) page.controlsBusy = true;
      setResult(result, "working", working.text);
      if (working.button) button.textContent = working.button;
      this.updateControls();
      try {
        const answer = await run();
        setResult(result, "success", success(answer));
        return true;
      } catch (error) {
        if (error.status !== 401) {
          setResult(result, "error", error.message);
          notice(error.message);
        }
        return false;
      } finally {
        if (restarts) page.controlsBusy = false;
        button.removeAttribute("aria-busy");
        button.textContent = label;
        this.updateControls();
      }
    },
  };

  // Host name.
  $("rename").addEventListener("click", () => {
    show($("host-name-form"), true);
    $("host-name-input").value = settings.savedHostName ?? "";
    $("host-name-input").select();
    settings.updateControls();
  });
  const closeHostName = () => {
    show($("host-name-form"), false);
    $("host-name-input").value = settings.savedHostName ?? "";
    settings.updateControls();
  };
  $("host-name-cancel").addEventListener("click", closeHostName);
  $("host-name-form").addEventListener("keydown", (event) => { if (event.key === "Escape") closeHostName(); });
  $("host-name-input").addEventListener("input", () => settings.updateControls());
  $("host-name-form").addEventListener("submit", async (event) => {
    event.preventDefault();
    const name = $("host-name-input").value.trim();
    const running = page.running;
    const linked = Boolean(page.status && page.status.account_linked);
    let savedStatus = null;
    const done = await settings.act({
      button: $("host-name-save"), result: $("host-name-result"), restarts: true,
      working: running ? { text: "Saving your host’s name and reconnecting the VPN…", button: "Reconnecting…" } :
        { text: "Saving your host’s name…", button: "Saving…" },
      run: async () => {
        try {
          savedStatus = await request("/api/host-name", { name });
        } catch (error) {
          if (error.kind === "network") error.message = "Could not reach your host. Live updates will reconnect automatically and show whether the name was saved.";
          throw error;
        }
      },
      success: () => !linked ? "Name saved. A little more like home." : running ?
        "Name saved. Your Vantorel account will update when the host syncs." :
        "Name saved. Your Vantorel account will update when you start the VPN.",
    });
    if (done) {
      show($("host-name-form"), false);
      display(savedStatus, true);
    }
  });

  // Home network.
  $("home-refresh").addEventListener("click", () => settings.loadConnections(true));
  $("home-apply").addEventListener("click", async () => {
    const chosen = $("home-select").value;
    const running = page.running;
    let answer = null;
    await settings.act({
      button: $("home-apply"), result: $("home-result"), restarts: true,
      working: { text: "Detecting your home connection" + (running ? " and reconnecting the VPN…" : "…") },
      run: async () => { answer = await request("/api/home-network", { interface: chosen === "" ? null : chosen }); },
      success: () => "Home connection saved. " + (running ? "Your host is using this connection." : "Ready the next time you start your host."),
    });
    if (answer) display(answer, true);
    settings.loadConnections(false);
  });

  // VPN access.
  for (const input of document.querySelectorAll('input[name="access"]')) {
    input.addEventListener("change", () => settings.updateControls());
  }
  $("access-apply").addEventListener("click", async () => {
    const choice = settings.selectedAccess();
    const running = page.running;
    const choices = document.querySelectorAll('input[name="access"]');
    for (const input of choices) input.disabled = true;
    let answer = null;
    await settings.act({
      button: $("access-apply"), result: $("access-result"), restarts: true,
      working: running ? { text: "Saving your choice on this host and reconnecting the VPN…", button: "Reconnecting…" } :
        { text: "Saving your choice on this host…", button: "Saving…" },
      run: async () => { answer = await request("/api/access", { host_access: choice }); },
      success: () => "Access saved. " + (choice === "lan_only" ?
        "Connected VPN devices can reach your home network; Internet forwarding is blocked." :
        "Connected VPN devices can reach your home network and the Internet through this host."),
    });
    for (const input of choices) input.disabled = false;
    if (answer) display(answer, false);
  });

  // DNS.
  for (const input of document.querySelectorAll('input[name="dns-mode"]')) {
    input.addEventListener("change", () => settings.updateControls());
  }
  $("dns-input").addEventListener("input", () => settings.updateControls());
  $("dns-apply").addEventListener("click", async () => {
    const servers = settings.requestedDns();
    const running = page.running;
    let answer = null;
    await settings.act({
      button: $("dns-apply"), result: $("dns-result"), restarts: true,
      working: { text: running ? "Applying your DNS settings. The VPN is reconnecting; this administration page will stay available." :
        "Saving your DNS settings on this host…" },
      run: async () => { answer = await request("/api/dns", { dns_servers: servers }); },
      success: () => running ? "DNS saved. Your VPN is connected with these settings." :
        "DNS saved. These settings will be used the next time you start the VPN.",
    });
    if (answer) display(answer, false);
  });

  // Administration from the home network.
  $("lan-copy").addEventListener("click", async () => {
    if (await copyText($("lan-address").textContent)) copied("Administration address copied. Open it on a device on your allowed network.");
  });
  for (const id of ["lan-enabled", "lan-ip", "lan-subnet"]) {
    $(id).addEventListener("input", () => settings.updateControls());
    $(id).addEventListener("change", () => settings.updateControls());
  }
  $("lan-form").addEventListener("submit", async (event) => {
    event.preventDefault();
    const enabled = $("lan-enabled").checked;
    const body = { enabled, address: enabled ? $("lan-ip").value.trim() : null,
      allowed_network: enabled ? $("lan-subnet").value.trim() : null };
    let view = null;
    await settings.act({
      button: $("lan-save"), result: $("lan-result"), restarts: true,
      working: { text: "Updating administration access. Your VPN connection stays in place…" },
      run: async () => {
        view = await request("/api/network", body);
        settings.renderLan(view, false);
        display(await request("/api/status"), true);
      },
      success: () => view && view.active ? "Home-network administration is listening. Review the separate firewall permission, then verify access from your other device." :
        "Home-network administration is off. This computer’s local administration remains available.",
    });
    if (view && typeof view.error === "string" && view.error) setResult($("lan-result"), "error", view.error);
  });

  // Password access.
  $("password-form").addEventListener("submit", async (event) => {
    event.preventDefault();
    const password = $("password-input").value;
    await settings.act({
      button: $("password-save"), result: $("password-result"), restarts: false,
      working: { text: "Protecting and saving the access password…" },
      run: async () => {
        settings.renderPasswordView(await request("/api/password-access", { action: "set", password }));
        $("password-input").value = "";
      },
      success: () => "Access password saved. Devices that used an earlier password must enter the new one.",
    });
  });
  $("password-clear").addEventListener("click", async () => {
    await settings.act({
      button: $("password-clear"), result: $("password-result"), restarts: false,
      working: { text: "Clearing the access password…" },
      run: async () => settings.renderPasswordView(await request("/api/password-access", { action: "clear" })),
      success: () => "Access password cleared. Password devices were disconnected.",
    });
  });
  $("password-copy").addEventListener("click", async () => {
    if (await copyText($("password-address").textContent)) copied("Connection code copied. Share it only with people who may use this host.");
  });

  // File sharing.
  $("sharing-switch").addEventListener("change", async () => {
    const wanted = $("sharing-switch").checked;
    settings.sharingBusy = true;
    let answer = null;
    const done = await settings.act({
      button: $("sharing-switch"), result: $("sharing-result"), restarts: false,
      working: { text: wanted ? "Turning file sharing on…" : "Turning file sharing off…" },
      run: async () => { answer = await request("/api/file-sharing", { enabled: wanted }); },
      success: () => wanted ? "File sharing is on. Connected devices can send files to each other." :
        "File sharing is off. Transfers in progress were stopped.",
    });
    settings.sharingBusy = false;
    if (done && answer) display(answer, true);
    else $("sharing-switch").checked = !wanted;
    $("sharing-switch").disabled = false;
  });

  // Support report.
  $("support-copy").addEventListener("click", async () => {
    if (await copyText($("support-report").textContent)) copied("Support report copied.");
    else notice("This browser cannot copy the report. Select and copy it manually.");
  });

  // ---- start ----

  $("outcome-link").href = ACCOUNT_HOSTS_URL;
  transportTexts();
  devices.renderList(null);
  devices.updateControls();
  window.addEventListener("hashchange", () => {
    const token = takeSetupToken();
    if (token !== null) loadAdministration(token);
  });
  loadAdministration(takeSetupToken());
})();
