// Shared by the page tests: headless Debian Chromium and a scripted window.corvane.App that
// records every call and answers only as the test tells it.
import { after, before } from 'node:test';
import { pathToFileURL } from 'node:url';
import { chromium } from 'playwright-core';

export const pageUrl = pathToFileURL(process.env.CORVANE_PAGE).href;
export const defaultStartPage = process.env.CORVANE_DEFAULT_START_PAGE;
export const checkInPage = process.env.CORVANE_CHECK_IN_PAGE;

const kMethods = [
  'GetBrowserProxyStatus', 'SetBrowserProxy', 'AddCustomProxy', 'RemoveCustomProxy', 'ScanProxies',
  'GetScanProgress', 'CancelScan', 'CheckCurrentIP', 'GetTimeZoneNotice', 'LaunchBrowser',
  'ResetDeviceProfile', 'GetAppVersion', 'CheckForUpdate', 'ApplyUpdate', 'GetDeviceSummary',
  'GetExitWatch', 'SetBlockOnExitChange', 'ConfirmExit',
];

// Runs in the page before its own script. `standing` answers every call of a method at once
// ({ value } or { error }); calls of other methods wait in `pending` until the test settles them.
// A test may change window.__backend.standing while the page runs.
function scriptedBackend({ methods, standing }) {
  const backend = { calls: [], pending: [], standing };
  backend.settle = (name, outcome, newest = false) => {
    const index = newest ? backend.pending.findLastIndex((p) => p.name === name)
      : backend.pending.findIndex((p) => p.name === name);
    if (index < 0) return false;
    const [call] = backend.pending.splice(index, 1);
    if ('error' in outcome) call.reject(outcome.error);
    else call.resolve(outcome.value);
    return true;
  };
  const App = {};
  for (const name of methods) {
    App[name] = (...args) => {
      backend.calls.push([name, args]);
      return new Promise((resolve, reject) => {
        const outcome = backend.standing[name];
        if (!outcome) backend.pending.push({ name, resolve, reject });
        else if ('error' in outcome) reject(outcome.error);
        else resolve(structuredClone(outcome.value));
      });
    };
  }
  window.__backend = backend;
  window.corvane = { App: Object.freeze(App) };
}

let browser;
before(async () => {
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox'] });
});
after(async () => { await browser?.close(); });

// A fresh page (its own storage) on the control page. `storage` is in local storage before the
// page's script runs; `standing` are answers given to every call of those methods. Alerts and
// questions are recorded in page.alerts and dismissed; a question is accepted instead while
// page.acceptQuestions is true. With `clock`, the page's timers run on a fake clock that the test
// moves on (page.clock.runFor).
export async function openPage({ standing = {}, storage = null, viewport = { width: 980, height: 720 }, clock = false } = {}) {
  const page = await browser.newPage({ viewport });
  if (clock) await page.clock.install();
  page.alerts = [];
  page.acceptQuestions = false;
  page.on('dialog', (dialog) => {
    page.alerts.push(dialog.message());
    if (dialog.type() === 'confirm' && page.acceptQuestions) dialog.accept();
    else dialog.dismiss();
  });
  await page.addInitScript(scriptedBackend, { methods: kMethods, standing });
  await page.goto(pageUrl);
  if (storage) {
    await page.evaluate((entries) => {
      localStorage.clear();
      for (const [key, value] of Object.entries(entries)) localStorage.setItem(key, value);
    }, storage);
    await page.reload();
  }
  return page;
}

export const calls = (page) => page.evaluate(() => window.__backend.calls);
export const callsOf = async (page, name) => (await calls(page)).filter(([n]) => n === name).map(([, args]) => args);
export const text = (page, selector) => page.locator(selector).evaluate((e) => e.textContent);
export const stored = (page, key) => page.evaluate((k) => localStorage.getItem(k), key);

// Settles the oldest waiting call of `name` (the newest, when asked) once there is one.
async function settle(page, name, outcome, newest = false) {
  await page.waitForFunction((n) => window.__backend.pending.some((p) => p.name === n), name);
  await page.evaluate(([n, o, last]) => window.__backend.settle(n, o, last), [name, outcome, newest]);
}
export const answer = (page, name, value) => settle(page, name, { value });
export const answerNewest = (page, name, value) => settle(page, name, { value }, true);
export const reject = (page, name, error) => settle(page, name, { error });
// From now on, every call of `name` is answered with `value` at once.
export const answerAlways = (page, name, value) =>
  page.evaluate(([n, v]) => { window.__backend.standing[n] = { value: v }; }, [name, value]);

// Clicks a control the way a user does: the element must be visible and not covered.
export const click = (page, selector) => page.click(selector, { timeout: 5000 });
