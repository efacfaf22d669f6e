// Opens pages in headless Chromium and reports every request each made.
//
//   node page_loads.js JOB.json
//
// JOB: {"chromium": PATH, "pages": [URL...], "offline": bool,
//       "timeout_ms": N, "settle_ms": N, "shots": DIR or null,
//       "width": N, "height": N}
// With "offline", every request whose URL is not file: (or data:/blob:) is
// aborted, as with the network cut off. Each page opens in a fresh context,
// so nothing comes from the cache of another page.
//
// Prints JSON: [{"page", "error", "fonts", "style", "shot", "links",
//                "requests": [{"url", "type", "initiator", "loaded", "error"}]}]
// A request counts as loaded when a response came with a status below 400,
// even if it was cancelled afterwards (a video stops after its first bytes).
'use strict';

const fs = require('fs');
const path = require('path');
const { chromium } = require('playwright-core');

const job = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const timeoutMs = job.timeout_ms || 15000;
const settleMs = job.settle_ms || 400;

function local(url) {
  return url.startsWith('file:') || url.startsWith('data:') || url.startsWith('blob:');
}

// Waits until no request has been open for settleMs, at most timeoutMs.
async function settle(open) {
  const end = Date.now() + timeoutMs;
  let quietSince = Date.now();
  while (Date.now() < end) {
    await new Promise((r) => setTimeout(r, 50));
    if (open.size > 0) quietSince = Date.now();
    else if (Date.now() - quietSince >= settleMs) return;
  }
}

async function visit(browser, url, index) {
  const context = await browser.newContext({
    viewport: { width: job.width || 1200, height: job.height || 900 },
    serviceWorkers: 'block',
  });
  const result = {
    page: url, error: null, requests: [], links: [], fonts: [], style: null, shot: null,
  };
  try {
    if (job.offline) {
      await context.route((u) => !local(u.href), (route) => route.abort('internetdisconnected'));
    }
    const page = await context.newPage();
    const cdp = await context.newCDPSession(page);
    const seen = new Map();
    const open = new Set();
    cdp.on('Network.requestWillBeSent', (e) => {
      if (e.redirectResponse && seen.has(e.requestId)) {
        // The same id goes on under the new URL; keep the first hop's record.
        const hop = seen.get(e.requestId);
        hop.loaded = e.redirectResponse.status < 400;
        seen.set(e.requestId + ':' + hop.url, hop);
      }
      seen.set(e.requestId, {
        url: e.request.url, type: e.type || 'Other',
        initiator: e.initiator ? e.initiator.type : 'other',
        loaded: false, error: null,
      });
      open.add(e.requestId);
    });
    cdp.on('Network.responseReceived', (e) => {
      const r = seen.get(e.requestId);
      if (r) r.loaded = e.response.status < 400 || (e.response.status === 0 && local(r.url));
    });
    cdp.on('Network.loadingFinished', (e) => open.delete(e.requestId));
    cdp.on('Network.loadingFailed', (e) => {
      const r = seen.get(e.requestId);
      if (r && !r.loaded) r.error = e.errorText + (e.blockedReason ? ' ' + e.blockedReason : '');
      open.delete(e.requestId);
    });
    await cdp.send('Network.enable');
    await cdp.send('Network.setCacheDisabled', { cacheDisabled: true });
    try {
      await page.goto(url, { waitUntil: 'load', timeout: timeoutMs });
    } catch (e) {
      result.error = String(e.message || e).split('\n')[0];
    }
    await settle(open);
    // What the page ended up using: its loaded font faces and the computed
    // style of a few elements, which tell whether its stylesheets applied.
    result.fonts = await page.evaluate(() =>
      [...document.fonts].filter((f) => f.status === 'loaded').map((f) => f.family).sort());
    result.style = await page.evaluate(() => {
      const out = {};
      for (const sel of ['body', 'h1', 'p', 'a', 'pre', 'li', 'table', 'div']) {
        const el = document.querySelector(sel);
        if (!el) continue;
        const s = getComputedStyle(el);
        out[sel] = [s.fontFamily, s.fontSize, s.color, s.backgroundColor,
          s.backgroundImage.replace(/url\("?[^")]*"?\)/g, 'url()'), s.margin, s.padding].join('|');
      }
      return out;
    });
    if (job.shots) {
      result.shot = path.join(job.shots, 'page' + index + '.png');
      await page.screenshot({ path: result.shot });
    }
    result.links = await page.evaluate(() =>
      [...document.querySelectorAll('a[href]')].map((a) => a.href));
    result.requests = [...seen.values()].filter((r) => !r.url.startsWith('data:'));
  } catch (e) {
    result.error = result.error || String(e.message || e).split('\n')[0];
  } finally {
    await context.close();
  }
  return result;
}

async function main() {
  const args = ['--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync'];
  // Chromium refuses to start as root with its sandbox; other users keep it.
  const root = process.getuid && process.getuid() === 0;
  const browser = await chromium.launch({
    executablePath: job.chromium, headless: true, args, chromiumSandbox: !root,
    timeout: timeoutMs,
  });
  const results = [];
  try {
    for (let i = 0; i < job.pages.length; i++) results.push(await visit(browser, job.pages[i], i));
  } finally {
    await browser.close();
  }
  process.stdout.write(JSON.stringify(results));
}

// A hard bound of its own, whatever the browser does.
const watchdog = setTimeout(() => {
  process.stderr.write('page_loads.js: out of time\n');
  process.exit(3);
}, (job.pages.length + 2) * (timeoutMs + 5000));
watchdog.unref();
main().catch((e) => {
  process.stderr.write(String(e.stack || e) + '\n');
  process.exit(2);
});
