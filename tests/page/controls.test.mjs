// The control page's behaviour against a scripted backend: controls, URL history, proxy table,
// scan and the update prompt.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  answer, answerAlways, answerNewest, callsOf, calls, checkInPage, click, defaultStartPage, openPage, reject, stored, text,
} from './support.mjs';

const direct = { local_addr: '127.0.0.1:5555', upstream: '', is_direct: true };
const via = (entry) => ({ local_addr: '127.0.0.1:5555', upstream: 'http://' + entry, is_direct: false });
const noUpdate = { GetAppVersion: { value: '1.2.3' }, CheckForUpdate: { error: 'no server' } };

// Presses the button with exactly this label.
const press = (page, label) => click(page, `button:text-is("${label}")`);
// The alerts shown so far, once there are `count` of them.
async function alertsOnce(page, count) {
  for (let i = 0; i < 100 && page.alerts.length < count; i++) await page.waitForTimeout(50);
  return page.alerts;
}
const suggestions = (page) => page.$$eval('#urlHistoryList > option', (options) => options.map((o) => o.value));
const waitText = (page, selector, expected) =>
  page.waitForFunction(([s, t]) => document.querySelector(s).textContent === t, [selector, expected]);
const tableRows = (page) => page.$$eval('#proxyTableBody > tr', (rows) => rows.map((tr) => ({
  className: tr.className,
  proxy: tr.dataset.proxy ?? null,
  cells: [...tr.cells].map((td) => [td.className, td.textContent, td.children.length]),
})));
const selectedRows = (page) => page.$$eval('#proxyTableBody > tr.selected', (rows) => rows.map((tr) => tr.dataset.proxy));
const kInitialRow = [{ className: '', proxy: null, cells: [['empty', "상단의 '프록시 스캔' 버튼을 눌러 사용 가능한 프록시를 불러오세요.", 0]] }];
const kEmptyResultRow = [{ className: '', proxy: null, cells: [['empty', '사용 가능한 프록시가 없습니다. 커스텀 프록시를 추가해보세요.', 0]] }];

const shown = (page, selector) => page.locator(selector).evaluate((e) => e.checkVisibility());
// Resolves once the page has called `name` `count` times in all.
const called = (page, name, count = 1) =>
  page.waitForFunction(([n, c]) => window.__backend.calls.filter(([m]) => m === n).length >= c, [name, count]);

const item = (fields) => ({ source: '무료', ip_port: '192.0.2.9:3128', ip: '192.0.2.9', country: 'KR', city: 'Seoul', ms: 120, isp: 'Fake', ...fields });

describe('start sequence', () => {
  test('suggestions and the stored list show before any answer; answers are applied as they come', async () => {
    const list = [item({ ip_port: '192.0.2.1:8080' })];
    const page = await openPage({ storage: { last_proxy_list: JSON.stringify(list), url_history: '["https://192.0.2.7/"]' } });
    // Nothing has been answered yet: status and version are asked, the rest is already on the page.
    assert.deepEqual(await calls(page), [['GetBrowserProxyStatus', []], ['GetAppVersion', []], ['GetDeviceSummary', []]]);
    assert.deepEqual(await suggestions(page), ['https://192.0.2.7/']);
    assert.deepEqual((await tableRows(page)).map((r) => r.proxy), ['192.0.2.1:8080']);
    assert.equal(await text(page, '#statusBadge'), 'Direct (시스템 영향 없음)');

    await answer(page, 'GetAppVersion', '1.2.3');
    await waitText(page, '#verText', 'v1.2.3');
    await answer(page, 'GetBrowserProxyStatus', direct);
    await waitText(page, '#statusBadge', 'Direct (프록시 미사용)');
    // The restored row is not marked: the run starts direct.
    assert.deepEqual(await selectedRows(page), []);
    // An update server that cannot be reached leaves only the version: no button, no overlay, no alert.
    await reject(page, 'CheckForUpdate', 'connection refused');
    await page.waitForTimeout(200);
    assert.equal(await page.locator('#updateBtn').isVisible(), false);
    assert.equal(await page.locator('#autoUpdateModal').count(), 0);
    assert.deepEqual(page.alerts, []);
    assert.equal(await text(page, '#verText'), 'v1.2.3');
    await page.close();
  });

  test('stored values that cannot be used fall back to the defaults and the initial row', async () => {
    const cases = [
      { name: 'nothing stored', storage: {} },
      { name: 'not JSON', storage: { url_history: '[oops', last_proxy_list: '[{"source":' } },
      { name: 'a record instead of an array', storage: { url_history: '{"a":1}', last_proxy_list: '' } },
      { name: 'an empty array', storage: { url_history: '[]' } },
    ];
    for (const c of cases) {
      const page = await openPage({ storage: c.storage, standing: noUpdate });
      assert.deepEqual(await suggestions(page), [checkInPage, defaultStartPage], c.name);
      assert.deepEqual(await tableRows(page), kInitialRow, c.name);
      await page.close();
    }
  });
});

describe('browser controls', () => {
  // Launches with `url` typed into the field and waits for the backend to have been asked.
  async function launch(page, url, launchAnswer = 'OK') {
    await page.fill('#urlInput', url);
    const before = (await callsOf(page, 'LaunchBrowser')).length;
    await press(page, '독립 브라우저 열기');
    await answer(page, 'LaunchBrowser', launchAnswer);
    const launches = await callsOf(page, 'LaunchBrowser');
    assert.equal(launches.length, before + 1);
    return launches.at(-1);
  }

  test('launching records the URL in the history, most recent first, without duplicates, at most 20', async () => {
    const page = await openPage({ standing: { ...noUpdate, GetBrowserProxyStatus: { value: direct } } });
    // The backend gets the text as typed; the history gets it trimmed and completed.
    assert.deepEqual(await launch(page, '192.0.2.1/x'), ['192.0.2.1/x', false]);
    assert.equal(await stored(page, 'url_history'), '["https://192.0.2.1/x"]');
    // The defaults are not merged into a stored history.
    assert.deepEqual(await suggestions(page), ['https://192.0.2.1/x']);

    await page.check('#blockImagesChk');
    assert.deepEqual(await launch(page, '  http://192.0.2.2/y \t'), ['  http://192.0.2.2/y \t', true]);
    assert.deepEqual(await launch(page, '192.0.2.1/x'), ['192.0.2.1/x', true]);
    assert.deepEqual(JSON.parse(await stored(page, 'url_history')), ['https://192.0.2.1/x', 'http://192.0.2.2/y']);
    // Only exact "http://" and "https://" count as a scheme.
    await launch(page, 'HTTP://192.0.2.3/');
    assert.equal(JSON.parse(await stored(page, 'url_history'))[0], 'https://HTTP://192.0.2.3/');

    // A blank field launches all the same (the backend opens its start page) and stores nothing.
    const historyBefore = await stored(page, 'url_history');
    assert.deepEqual(await launch(page, '   '), ['   ', true]);
    assert.equal(await stored(page, 'url_history'), historyBefore);

    for (let i = 1; i <= 21; i++) await launch(page, `192.0.2.100/${i}`);
    const history = JSON.parse(await stored(page, 'url_history'));
    assert.equal(history.length, 20);
    assert.equal(history[0], 'https://192.0.2.100/21');
    assert.equal(history[19], 'https://192.0.2.100/2');
    assert.deepEqual(await suggestions(page), history);
    assert.deepEqual(page.alerts, []);
    // The field keeps what was typed.
    assert.equal(await page.inputValue('#urlInput'), '192.0.2.100/21');
    await page.close();
  });

  test('a history that is not a JSON array is replaced by a one-entry list', async () => {
    for (const value of ['not json', '{"0":"https://192.0.2.5/"}', '"https://192.0.2.5/"']) {
      const page = await openPage({ storage: { url_history: value }, standing: noUpdate });
      await launch(page, '192.0.2.6');
      assert.equal(await stored(page, 'url_history'), '["https://192.0.2.6"]', value);
      await page.close();
    }
  });

  test('a failed launch shows the backend message in an alert; the history is kept anyway', async () => {
    const page = await openPage({ standing: noUpdate });
    const message = '브라우저를 찾을 수 없습니다. <b>Edge</b>';
    await launch(page, '192.0.2.1', message);
    assert.deepEqual(await alertsOnce(page, 1), [message]);
    assert.equal(await stored(page, 'url_history'), '["https://192.0.2.1"]');
    await page.close();
  });

  test('device reset and current IP share the result text, values shown literally', async () => {
    const page = await openPage({ standing: noUpdate });
    const cases = [
      ['1712345678901234567', '🔄 새 기기 프로필 적용됨 (234567)'],
      ['123', '🔄 새 기기 프로필 적용됨 (123)'],
    ];
    for (const [id, shown] of cases) {
      await press(page, '🔄 기기 갱신');
      await answer(page, 'ResetDeviceProfile', id);
      await waitText(page, '#ipResultText', shown);
    }
    await press(page, '현재 IP 확인');
    await waitText(page, '#ipResultText', 'IP 확인 중...');
    await answer(page, 'CheckCurrentIP', '203.0.113.7 (<i>KR</i>, Seoul - ISP)');
    await waitText(page, '#ipResultText', '현재 IP: 203.0.113.7 (<i>KR</i>, Seoul - ISP)');
    assert.equal(await page.locator('#ipResultText *').count(), 0);
    assert.deepEqual(await callsOf(page, 'CheckCurrentIP'), [[]]);
    assert.deepEqual(await callsOf(page, 'ResetDeviceProfile'), [[], []]);
    await page.close();
  });
});

describe('the device line', () => {
  const device = (fields) => ({
    browser: 'Chromium', version: '156.0.8078.149', platform: 'Linux', language: 'ko-KR', time_zone: 'Asia/Seoul',
    user_agent: 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/156.0.0.0 Safari/537.36',
    running: false, ...fields,
  });
  const line = (page) => text(page, '#deviceLine');
  const waitLine = (page, expected) => waitText(page, '#deviceLine', expected);

  test('shows the answer under the header, each value as text, whatever is known, moving nothing below', async () => {
    const cases = [
      [device({}), '기기: Chromium 156 · Linux · ko-KR · Asia/Seoul'],
      [device({ browser: 'Edge', version: '131.0.2903.70', language: 'en-US', time_zone: 'UTC' }), '기기: Edge 131 · Linux · en-US · UTC'],
      // A browser that did not tell its version, and none at all.
      [device({ browser: 'chromium', version: '' }), '기기: chromium · Linux · ko-KR · Asia/Seoul'],
      [device({ browser: '', version: '', user_agent: '' }), '기기: 브라우저 없음 · Linux · ko-KR · Asia/Seoul'],
      [device({ browser: '<b>B</b>', time_zone: '' }), '기기: <b>B</b> 156 · Linux · ko-KR'],
    ];
    for (const [answered, shown] of cases) {
      const page = await openPage({ standing: noUpdate });
      assert.equal(await line(page), '', 'empty until the answer');
      const before = await page.locator('#urlInput').boundingBox();
      await answer(page, 'GetDeviceSummary', answered);
      await waitLine(page, shown);
      assert.deepEqual(await page.locator('#urlInput').boundingBox(), before);
      assert.equal(await page.locator('#deviceLine *').count(), 0);
      // It sits under the title and the badge, across the card.
      const [title, badge, row] = await Promise.all(['.title', '#statusBadge', '#deviceLine'].map((s) => page.locator(s).boundingBox()));
      assert.ok(row.y >= title.y + title.height && row.y >= badge.y + badge.height, JSON.stringify([title, badge, row]));
      await page.close();
    }
  });

  test('asked again after a launch, a reset and each switch; an answer overtaken by a later one is dropped', async () => {
    const page = await openPage({ standing: { ...noUpdate, GetBrowserProxyStatus: { value: direct }, LaunchBrowser: { value: 'OK' } } });
    await answer(page, 'GetDeviceSummary', device({}));
    await waitLine(page, '기기: Chromium 156 · Linux · ko-KR · Asia/Seoul');

    // Two launches: the later answer wins, whichever comes first.
    await press(page, '독립 브라우저 열기');
    await press(page, '독립 브라우저 열기');
    await called(page, 'GetDeviceSummary', 3);
    await answerNewest(page, 'GetDeviceSummary', device({ running: true, language: 'ja-JP', time_zone: 'Asia/Tokyo' }));
    await waitLine(page, '기기: Chromium 156 · Linux · ja-JP · Asia/Tokyo');
    await answer(page, 'GetDeviceSummary', device({ version: '1.0.0.0' }));
    await page.waitForTimeout(200);
    assert.equal(await line(page), '기기: Chromium 156 · Linux · ja-JP · Asia/Tokyo');

    // A failed launch changes no device; a refused question leaves the line as it was.
    await answerAlways(page, 'LaunchBrowser', '브라우저 실행 실패: x');
    await press(page, '독립 브라우저 열기');
    await called(page, 'LaunchBrowser', 3);
    await press(page, '🔄 기기 갱신');
    await answer(page, 'ResetDeviceProfile', '1712345678901234567');
    await reject(page, 'GetDeviceSummary', 'gone');
    await page.waitForTimeout(200);
    assert.equal(await line(page), '기기: Chromium 156 · Linux · ja-JP · Asia/Tokyo');
    assert.equal((await callsOf(page, 'GetDeviceSummary')).length, 4);

    // A switch to an upstream: asked once switched, and again once the exit check has placed it.
    await press(page, 'Direct 전환');
    await answer(page, 'SetBrowserProxy', direct);
    await answer(page, 'GetDeviceSummary', device({ language: 'en-US', time_zone: 'UTC' }));
    await waitLine(page, '기기: Chromium 156 · Linux · en-US · UTC');
    await page.fill('#customProxyInput', '192.0.2.3:8080');
    await answerAlways(page, 'GetBrowserProxyStatus', via('192.0.2.3:8080'));
    await press(page, '추가');
    await answer(page, 'AddCustomProxy', true);
    await answer(page, 'SetBrowserProxy', via('192.0.2.3:8080'));
    await called(page, 'GetDeviceSummary', 6);
    assert.deepEqual(await callsOf(page, 'CheckCurrentIP'), [[]]);
    await answer(page, 'CheckCurrentIP', '203.0.113.7 (KR, Seoul - ISP)');
    await called(page, 'GetDeviceSummary', 7);
    await answerNewest(page, 'GetDeviceSummary', device({}));
    await waitLine(page, '기기: Chromium 156 · Linux · ko-KR · Asia/Seoul');
    await page.close();
  });

  test('a reset that could not keep the new device says why and changes nothing on the page', async () => {
    const page = await openPage({ standing: noUpdate });
    await press(page, '현재 IP 확인');
    await answer(page, 'CheckCurrentIP', '203.0.113.7');
    await waitText(page, '#ipResultText', '현재 IP: 203.0.113.7');
    const message = '기기를 갱신하지 못했습니다. 새 기기를 저장할 수 없어 지금 기기를 그대로 사용합니다: read-only';
    await press(page, '🔄 기기 갱신');
    await reject(page, 'ResetDeviceProfile', message);
    assert.deepEqual(await alertsOnce(page, 1), [message]);
    assert.equal(await text(page, '#ipResultText'), '현재 IP: 203.0.113.7');
    assert.equal((await callsOf(page, 'GetDeviceSummary')).length, 1, 'only the start asked');
    await page.close();
  });
});

describe('upstream choice', () => {
  test('adding a custom proxy sends the trimmed text, empties the field and puts it in use, masked', async () => {
    const page = await openPage({ standing: noUpdate });
    await answer(page, 'GetBrowserProxyStatus', direct);
    const entry = 'user:s3cret@192.0.2.1:8080';
    await page.fill('#customProxyInput', `  ${entry} `);
    await press(page, '추가');
    await answer(page, 'AddCustomProxy', true);
    await answer(page, 'SetBrowserProxy', via(entry));
    await answer(page, 'GetBrowserProxyStatus', via(entry));
    await waitText(page, '#statusBadge', '프록시 적용됨: http://user:****@192.0.2.1:8080');
    assert.equal(await page.locator('#statusBadge').getAttribute('class'), 'badge active');
    assert.equal(await page.inputValue('#customProxyInput'), '');
    assert.deepEqual(await callsOf(page, 'AddCustomProxy'), [[entry]]);
    assert.deepEqual(await callsOf(page, 'SetBrowserProxy'), [[entry]]);
    assert.ok(!(await page.evaluate(() => document.body.innerText)).includes('s3cret'));

    // "Direct 전환" clears it, and asks again even when already direct.
    for (let i = 0; i < 2; i++) {
      await press(page, 'Direct 전환');
      await answer(page, 'SetBrowserProxy', direct);
      await answer(page, 'GetBrowserProxyStatus', direct);
      await waitText(page, '#statusBadge', 'Direct (프록시 미사용)');
    }
    assert.deepEqual(await callsOf(page, 'SetBrowserProxy'), [[entry], [''], ['']]);
    assert.equal(await page.locator('#statusBadge').getAttribute('class'), 'badge');
    await page.close();
  });

  test('blanks call nothing; a refused or unsaved entry keeps its text and says why, and never becomes the upstream', async () => {
    const page = await openPage({ standing: noUpdate });
    const message = () => page.locator('#customProxyMsg').evaluate((e) => [e.checkVisibility(), e.textContent]);
    await page.fill('#customProxyInput', ' \t ');
    await press(page, '추가');

    await page.fill('#customProxyInput', 'my proxy 127.0.0.1');
    await press(page, '추가');
    await answer(page, 'AddCustomProxy', false);
    await page.waitForFunction(() => document.getElementById('customProxyMsg').checkVisibility());
    assert.deepEqual(await message(), [true, '프록시 주소 형식이 아닙니다. 예: 1.2.3.4:8080 또는 user:pass@1.2.3.4:8080']);
    // Typing again takes the message away.
    await page.type('#customProxyInput', 'x');
    assert.deepEqual(await message(), [false, '']);

    // A valid entry the backend could not store: its reason, as it came.
    await page.fill('#customProxyInput', '192.0.2.1:8080');
    await press(page, '추가');
    await reject(page, 'AddCustomProxy', '커스텀 프록시를 저장하지 못했습니다: <b>disk full</b>');
    await page.waitForFunction(() => document.getElementById('customProxyMsg').checkVisibility());
    assert.deepEqual(await message(), [true, '커스텀 프록시를 저장하지 못했습니다: <b>disk full</b>']);
    assert.equal(await page.locator('#customProxyMsg *').count(), 0);

    // A stored entry clears the message and becomes the upstream.
    await press(page, '추가');
    await answer(page, 'AddCustomProxy', true);
    await called(page, 'SetBrowserProxy');
    assert.deepEqual(await message(), [false, '']);

    assert.deepEqual(await callsOf(page, 'AddCustomProxy'), [['my proxy 127.0.0.1'], ['192.0.2.1:8080'], ['192.0.2.1:8080']]);
    assert.deepEqual(await callsOf(page, 'SetBrowserProxy'), [['192.0.2.1:8080']]);
    assert.deepEqual(page.alerts, []);
    await page.close();
  });

  test('Enter in the URL field launches, in the custom field adds; not while an input method composes', async () => {
    const page = await openPage({ standing: { ...noUpdate, LaunchBrowser: { value: 'OK' }, AddCustomProxy: { value: false } } });
    await page.fill('#urlInput', '192.0.2.1/x');
    await page.press('#urlInput', 'Enter');
    await page.fill('#customProxyInput', '192.0.2.2:8080');
    await page.press('#customProxyInput', 'Enter');
    await called(page, 'AddCustomProxy');
    // A composition (Korean typed through an input method) ends with Enter too; that Enter only commits it.
    await page.locator('#customProxyInput').evaluate((e) =>
      e.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', isComposing: true, bubbles: true })));
    await page.waitForTimeout(200);
    assert.deepEqual(await callsOf(page, 'LaunchBrowser'), [['192.0.2.1/x', false]]);
    assert.deepEqual(await callsOf(page, 'AddCustomProxy'), [['192.0.2.2:8080']]);
    await page.close();
  });
});

describe('changes of route and the exit line', () => {
  const oldExit = '현재 IP: 198.51.100.1 (KR, Seoul - Old ISP)';
  const notice = '브라우저의 시간대는 다시 시작해야 새 위치를 따릅니다.';
  const list = [item({ ip_port: '192.0.2.1:8080' }), item({ ip_port: '192.0.2.2:8080' })];

  // A page whose exit line shows an earlier route's address and whose time-zone notice is up.
  async function pageOnOldRoute() {
    const page = await openPage({ standing: noUpdate, storage: { last_proxy_list: JSON.stringify(list) } });
    await answer(page, 'GetBrowserProxyStatus', via('192.0.2.9:3128'));
    await page.evaluate(([exit, text]) => {
      document.getElementById('ipResultText').textContent = exit;
      document.getElementById('tzNotice').textContent = text;
      document.getElementById('tzNotice').hidden = false;
    }, [oldExit, notice]);
    return page;
  }

  const cases = [
    { name: 'a row', entry: '192.0.2.2:8080', act: (page) => page.locator('tr.proxy-row').nth(1).click() },
    {
      name: '"추가"',
      entry: '192.0.2.3:8080',
      act: async (page) => {
        await page.fill('#customProxyInput', '192.0.2.3:8080');
        await press(page, '추가');
        await answer(page, 'AddCustomProxy', true);
      },
    },
  ];
  for (const c of cases) {
    test(`${c.name}: cleared at once, then the exit through the new route, then the time-zone notice`, async () => {
      const page = await pageOnOldRoute();
      await c.act(page);
      await called(page, 'SetBrowserProxy');
      assert.equal(await text(page, '#ipResultText'), '');
      assert.equal(await shown(page, '#tzNotice'), false);
      // The check waits until the switch has been made.
      assert.deepEqual(await callsOf(page, 'CheckCurrentIP'), []);
      await answer(page, 'SetBrowserProxy', via(c.entry));
      await answer(page, 'GetBrowserProxyStatus', via(c.entry));
      await waitText(page, '#ipResultText', 'IP 확인 중...');
      await answer(page, 'CheckCurrentIP', '203.0.113.7 (KR, Seoul - New ISP)');
      await waitText(page, '#ipResultText', '현재 IP: 203.0.113.7 (KR, Seoul - New ISP)');
      await answer(page, 'GetTimeZoneNotice', notice);
      await page.waitForFunction(() => document.getElementById('tzNotice').checkVisibility());
      assert.equal(await text(page, '#tzNotice'), notice);
      assert.deepEqual(await callsOf(page, 'SetBrowserProxy'), [[c.entry]]);
      await page.close();
    });
  }

  test('"Direct 전환": cleared at once, and nothing shows until asked', async () => {
    const page = await pageOnOldRoute();
    await press(page, 'Direct 전환');
    await called(page, 'SetBrowserProxy');
    assert.deepEqual([await text(page, '#ipResultText'), await shown(page, '#tzNotice')], ['', false]);
    await answer(page, 'SetBrowserProxy', direct);
    await answer(page, 'GetBrowserProxyStatus', direct);
    await waitText(page, '#statusBadge', 'Direct (프록시 미사용)');
    await page.waitForTimeout(300);
    assert.equal(await text(page, '#ipResultText'), '');
    assert.deepEqual([await callsOf(page, 'CheckCurrentIP'), await callsOf(page, 'GetTimeZoneNotice')], [[], []]);
    // Asked: the direct exit.
    await press(page, '현재 IP 확인');
    await answer(page, 'CheckCurrentIP', '198.51.100.77');
    await waitText(page, '#ipResultText', '현재 IP: 198.51.100.77');
    await page.close();
  });

  test('an exit answer for a route already left behind is never shown; no notice stays hidden', async () => {
    const page = await pageOnOldRoute();
    // A check asked for by hand, then two switches before any answer.
    await press(page, '현재 IP 확인');
    await page.locator('tr.proxy-row').nth(0).click();
    await answer(page, 'SetBrowserProxy', via('192.0.2.1:8080'));
    await answer(page, 'GetBrowserProxyStatus', via('192.0.2.1:8080'));
    await called(page, 'CheckCurrentIP', 2);
    await page.locator('tr.proxy-row').nth(1).click();
    await answer(page, 'SetBrowserProxy', via('192.0.2.2:8080'));
    await answer(page, 'GetBrowserProxyStatus', via('192.0.2.2:8080'));
    await called(page, 'CheckCurrentIP', 3);
    await answer(page, 'CheckCurrentIP', '198.51.100.1 (old route)');
    await answer(page, 'CheckCurrentIP', '192.0.2.101 (first row)');
    await page.waitForTimeout(200);
    assert.equal(await text(page, '#ipResultText'), 'IP 확인 중...');
    await answer(page, 'CheckCurrentIP', '192.0.2.102 (second row)');
    await waitText(page, '#ipResultText', '현재 IP: 192.0.2.102 (second row)');
    // Only the last switch asks for the notice; an empty one, or none at all, shows nothing.
    await answer(page, 'GetTimeZoneNotice', '');
    await page.waitForTimeout(200);
    assert.equal(await shown(page, '#tzNotice'), false);
    assert.equal((await callsOf(page, 'GetTimeZoneNotice')).length, 1);
    await page.close();
  });
});

describe('the exit watch', () => {
  const place = (address, country, city, isp, zone) => ({ address, country, city, isp, time_zone: zone });
  const oldExit = place('198.51.100.1', 'KR', 'Seoul', 'Old <b>ISP</b>', 'Asia/Seoul');
  const newExit = place('203.0.113.2', 'JP', 'Tokyo', 'New ISP', 'Asia/Tokyo');
  const change = (after, held = false) => ({ block_on_change: held, change: { before: oldExit, after, held } });
  const changed = '출구 IP가 바뀌었습니다: 198.51.100.1 (KR, Seoul - Old <b>ISP</b>) → 203.0.113.2 (JP, Tokyo - New ISP)';
  const holding = ' · 새 출구 IP를 확인할 때까지 브라우저의 새 연결을 차단합니다.';
  const zoneNotice = '시간대가 바뀌었습니다. 새 시간대를 적용하려면 브라우저를 다시 시작하세요.';
  const throughUpstream = { ...noUpdate, GetBrowserProxyStatus: { value: via('192.0.2.9:3128') } };

  test('asked every 5 s through an upstream, never direct; a change shows both exits and the zone notice until confirmed', async () => {
    const directPage = await openPage({ standing: { ...noUpdate, GetBrowserProxyStatus: { value: direct } }, clock: true });
    await waitText(directPage, '#statusBadge', 'Direct (프록시 미사용)');
    await directPage.clock.runFor(20000);
    assert.deepEqual(await callsOf(directPage, 'GetExitWatch'), []);
    await directPage.close();

    const page = await openPage({ standing: throughUpstream, clock: true });
    await page.clock.runFor(4000);
    assert.deepEqual(await callsOf(page, 'GetExitWatch'), []);
    await page.clock.runFor(1000);
    await answer(page, 'GetExitWatch', { block_on_change: false, change: null });
    // One question at a time: an unanswered one holds the next back.
    await page.clock.runFor(5000);
    await page.clock.runFor(5000);
    await answer(page, 'GetExitWatch', change(newExit));
    await waitText(page, '#exitNoticeText', changed);
    assert.equal(await shown(page, '#exitNotice'), true);
    assert.equal((await callsOf(page, 'GetExitWatch')).length, 2);
    await answer(page, 'GetTimeZoneNotice', zoneNotice);
    await page.waitForFunction(() => document.getElementById('tzNotice').checkVisibility());
    assert.equal(await text(page, '#tzNotice'), zoneNotice);
    // The same change again asks for no other notice.
    await page.clock.runFor(5000);
    await answer(page, 'GetExitWatch', change(newExit));
    await page.clock.runFor(100);
    assert.equal((await callsOf(page, 'GetTimeZoneNotice')).length, 1);

    await press(page, '새 출구 IP 사용');
    await answer(page, 'ConfirmExit', true);
    await page.waitForFunction(() => !document.getElementById('exitNotice').checkVisibility());
    assert.deepEqual(await callsOf(page, 'ConfirmExit'), [['203.0.113.2']]);
    // The browser still keeps its old zone: that notice stays.
    assert.equal(await shown(page, '#tzNotice'), true);
    await page.close();
  });

  test('the checkbox is off at start and tells the backend; a refused confirmation shows the newer change; a switch hides it', async () => {
    const page = await openPage({ standing: throughUpstream, storage: { last_proxy_list: JSON.stringify([item({ ip_port: '192.0.2.1:8080' })]) } });
    assert.equal(await page.isChecked('#blockOnExitChangeChk'), false);
    assert.equal(await text(page, 'label:has(#blockOnExitChangeChk)'), '출구 IP가 바뀌면 차단');
    await page.check('#blockOnExitChangeChk');
    await answer(page, 'SetBlockOnExitChange', change(newExit, true));
    await waitText(page, '#exitNoticeText', changed + holding);
    await answer(page, 'GetTimeZoneNotice', '');
    await page.uncheck('#blockOnExitChangeChk');
    await answer(page, 'SetBlockOnExitChange', change(newExit));
    await waitText(page, '#exitNoticeText', changed);
    assert.deepEqual(await callsOf(page, 'SetBlockOnExitChange'), [[true], [false]]);
    assert.equal(await shown(page, '#tzNotice'), false);

    // The exit moved on again before the confirmation: the newer change shows, its place unknown.
    await press(page, '새 출구 IP 사용');
    await answer(page, 'ConfirmExit', false);
    await answer(page, 'GetExitWatch', change(place('192.0.2.3', '', '', '', '')));
    await waitText(page, '#exitNoticeText', '출구 IP가 바뀌었습니다: 198.51.100.1 (KR, Seoul - Old <b>ISP</b>) → 192.0.2.3');
    await answer(page, 'GetTimeZoneNotice', zoneNotice);
    await page.waitForFunction(() => document.getElementById('tzNotice').checkVisibility());
    assert.equal(await page.locator('#exitNoticeText *').count(), 0);

    // Another route: the notice goes at once.
    await page.locator('tr.proxy-row').nth(0).click();
    await called(page, 'SetBrowserProxy');
    assert.equal(await shown(page, '#exitNotice'), false);
    await page.close();
  });
});

describe('custom entries in the table', () => {
  const list = [
    item({ source: '커스텀', ip_port: 'user:pw@192.0.2.1:8080', ms: 10 }),
    item({ source: 'Webshare', ip_port: 'user:pw@192.0.2.1:8080', ms: 20 }),
    item({ source: '커스텀', ip_port: '192.0.2.2:8080', ms: 30 }),
    item({ source: '무료', ip_port: '192.0.2.3:8080', ms: 40 }),
  ];
  const removeIn = (page, index) => page.locator('#proxyTableBody > tr').nth(index).locator('button:text-is("삭제")').click();
  const addresses = async (page) => (await tableRows(page)).map((r) => [r.cells[0][1], r.proxy]);

  test('only custom rows can be removed; a removal drops that entry from the table and the kept list', async () => {
    const page = await openPage({ standing: noUpdate, storage: { last_proxy_list: JSON.stringify(list) } });
    assert.deepEqual(await page.$$eval('#proxyTableBody button', (buttons) => buttons.map((b) => b.closest('tr').dataset.proxy)),
      ['user:pw@192.0.2.1:8080', '192.0.2.2:8080']);
    await removeIn(page, 0);
    await answer(page, 'RemoveCustomProxy', true);
    await page.waitForFunction(() => document.querySelectorAll('tr.proxy-row').length === 3);
    // The same address from another source stays.
    assert.deepEqual(await addresses(page), [['Webshare', 'user:pw@192.0.2.1:8080'], ['커스텀삭제', '192.0.2.2:8080'], ['무료', '192.0.2.3:8080']]);
    assert.deepEqual(JSON.parse(await stored(page, 'last_proxy_list')), list.slice(1));
    // The control removes; it does not choose the row.
    assert.deepEqual(await callsOf(page, 'RemoveCustomProxy'), [['user:pw@192.0.2.1:8080']]);
    assert.deepEqual(await callsOf(page, 'SetBrowserProxy'), []);
    await page.close();
  });

  test('a failed removal says why and keeps the row; the last row gone leaves the empty message', async () => {
    const only = [list[2]];
    const page = await openPage({ standing: noUpdate, storage: { last_proxy_list: JSON.stringify(only) } });
    await removeIn(page, 0);
    await reject(page, 'RemoveCustomProxy', '커스텀 프록시 파일을 쓰지 못했습니다: read-only');
    await page.waitForFunction(() => document.getElementById('customProxyMsg').checkVisibility());
    assert.equal(await text(page, '#customProxyMsg'), '커스텀 프록시 파일을 쓰지 못했습니다: read-only');
    await removeIn(page, 0);
    await answer(page, 'RemoveCustomProxy', false);
    await page.waitForTimeout(200);
    assert.deepEqual(await addresses(page), [['커스텀삭제', '192.0.2.2:8080']]);
    assert.equal(await shown(page, '#customProxyMsg'), false);

    await removeIn(page, 0);
    await answer(page, 'RemoveCustomProxy', true);
    await page.waitForFunction(() => !document.querySelector('tr.proxy-row'));
    assert.deepEqual(await tableRows(page), kEmptyResultRow);
    // Nothing left to keep: the next start shows the initial message.
    assert.equal(await stored(page, 'last_proxy_list'), null);
    await page.reload();
    assert.deepEqual(await tableRows(page), kInitialRow);
    await page.close();
  });
});

describe('proxy table', () => {
  const markup = '<img src=x onerror="window.__injected=1">';
  const scanned = [
    item({ source: '커스텀', ip_port: 'user:pa:ss@192.0.2.1:8080', ms: 299, country: 'KR', city: 'Seoul', isp: 'ISP A' }),
    item({ source: 'Webshare', ip_port: '192.0.2.2:80', ms: 300, country: '', city: 'Busan', isp: '' }),
    item({ ip_port: '192.0.2.3:3128', ms: 799, country: 'JP', city: '' }),
    item({ ip_port: '192.0.2.3:31280', ms: 800, country: '', city: '', isp: '' }),
    item({ source: 'Webshare', ip_port: '192.0.2.5:8080:user:pw:x', ms: 900 }),
    item({ source: markup, ip_port: `${markup}:1`, ms: 5000, country: markup, city: markup, isp: markup }),
    // Other kinds: a label names the kind, the address follows without its scheme, masked.
    item({ source: '커스텀', ip_port: 'socks5://user:so:ck@192.0.2.6:1080', ms: 100 }),
    item({ ip_port: 'socks4a://192.0.2.7:1080', ms: 100 }),
    item({ source: '커스텀', ip_port: 'https://192.0.2.8:443:user:tl:s', ms: 100 }),
  ];

  // Scans and answers `list`; resolves once the button is back.
  async function scan(page, list) {
    await click(page, '#scanBtn');
    await answer(page, 'ScanProxies', list);
    await waitText(page, '#scanBtn', '프록시 스캔');
  }

  test('rows show each field as text with masked address, place, latency class and defaults', async () => {
    const page = await openPage({ standing: noUpdate });
    await scan(page, scanned);
    const row = (proxy, cells) => ({ className: 'proxy-row', proxy, cells: cells.map(([cls, t, children = 0]) => [cls, t, children]) });
    // Records without a grade carry the badge of one not judged beside the address.
    const unjudged = (address) => ['', address + '미확인', 1];
    assert.deepEqual(await tableRows(page), [
      // The user's own entries carry their remove control beside the source.
      // Equally fast rows keep the order of the list; the kinds other than HTTP carry their label too.
      row('socks5://user:so:ck@192.0.2.6:1080', [['', '커스텀삭제', 1], ['', 'SOCKS5 user:****@192.0.2.6:1080미확인', 2], ['', 'KR (Seoul)'], ['ms-fast', '100 ms'], ['', 'Fake']]),
      row('socks4a://192.0.2.7:1080', [['', '무료'], ['', 'SOCKS4A 192.0.2.7:1080미확인', 2], ['', 'KR (Seoul)'], ['ms-fast', '100 ms'], ['', 'Fake']]),
      row('https://192.0.2.8:443:user:tl:s', [['', '커스텀삭제', 1], ['', 'HTTPS 192.0.2.8:443:user:****미확인', 2], ['', 'KR (Seoul)'], ['ms-fast', '100 ms'], ['', 'Fake']]),
      row('user:pa:ss@192.0.2.1:8080', [['', '커스텀삭제', 1], unjudged('user:****@192.0.2.1:8080'), ['', 'KR (Seoul)'], ['ms-fast', '299 ms'], ['', 'ISP A']]),
      row('192.0.2.2:80', [['', 'Webshare'], unjudged('192.0.2.2:80'), ['', '- (Busan)'], ['ms-mid', '300 ms'], ['', '-']]),
      row('192.0.2.3:3128', [['', '무료'], unjudged('192.0.2.3:3128'), ['', 'JP'], ['ms-mid', '799 ms'], ['', 'Fake']]),
      row('192.0.2.3:31280', [['', '무료'], unjudged('192.0.2.3:31280'), ['', '-'], ['ms-slow', '800 ms'], ['', '-']]),
      row('192.0.2.5:8080:user:pw:x', [['', 'Webshare'], unjudged('192.0.2.5:8080:user:****'), ['', 'KR (Seoul)'], ['ms-slow', '900 ms'], ['', 'Fake']]),
      row(`${markup}:1`, [['', markup], unjudged(`${markup}:1`), ['', `${markup} (${markup})`], ['ms-slow', '5000 ms'], ['', markup]]),
    ]);
    assert.equal(await page.evaluate(() => window.__injected), undefined);
    const visible = await page.evaluate(() => document.body.innerText);
    for (const secret of ['pa:ss', 'pw:x', 'so:ck', 'tl:s']) assert.ok(!visible.includes(secret), secret);
    // The list is kept exactly as the backend returned it, full addresses included.
    assert.deepEqual(JSON.parse(await stored(page, 'last_proxy_list')), scanned);
    await page.close();
  });

  test('a click sends the full address and marks every row the upstream contains', async () => {
    const page = await openPage({ standing: noUpdate });
    await answer(page, 'GetBrowserProxyStatus', direct);
    const list = [
      item({ ip_port: 'user:pw@192.0.2.1:8080', ms: 10 }),
      item({ ip_port: '192.0.2.1:80', ms: 20 }),  // the beginning of 192.0.2.1:8080
      item({ ip_port: '192.0.2.1:8080', ms: 30 }),
      item({ ip_port: '192.0.2.2:8080', ms: 40 }),
    ];
    await scan(page, list);
    const choose = async (index, status) => {
      await page.locator('#proxyTableBody > tr').nth(index).click();
      await answer(page, 'SetBrowserProxy', status);
      await answer(page, 'GetBrowserProxyStatus', status);
      await waitText(page, '#statusBadge', status.is_direct ? 'Direct (프록시 미사용)' : '프록시 적용됨: ' + status.upstream.replace(':pw@', ':****@'));
      return selectedRows(page);
    };
    assert.deepEqual(await choose(0, via('user:pw@192.0.2.1:8080')), ['user:pw@192.0.2.1:8080', '192.0.2.1:80', '192.0.2.1:8080']);
    assert.deepEqual(await choose(3, via('192.0.2.2:8080')), ['192.0.2.2:8080']);
    assert.deepEqual(await callsOf(page, 'SetBrowserProxy'), [['user:pw@192.0.2.1:8080'], ['192.0.2.2:8080']]);
    await press(page, 'Direct 전환');
    await answer(page, 'SetBrowserProxy', direct);
    await answer(page, 'GetBrowserProxyStatus', direct);
    await waitText(page, '#statusBadge', 'Direct (프록시 미사용)');
    assert.deepEqual(await selectedRows(page), []);
    await page.close();
  });

  test('during a scan the button waits and the table says so; an empty result keeps the stored list', async () => {
    const kept = [item({ ip_port: '192.0.2.4:8080' })];
    const page = await openPage({ standing: noUpdate, storage: { last_proxy_list: JSON.stringify(kept) } });
    await click(page, '#scanBtn');
    await page.waitForFunction(() => window.__backend.calls.some(([n]) => n === 'ScanProxies'));
    assert.deepEqual(await page.locator('#scanBtn').evaluate((b) => [b.disabled, b.textContent]), [true, '스캔 중...']);
    assert.deepEqual(await tableRows(page), [{ className: '', proxy: null, cells: [['empty', '프록시 연결 테스트 중입니다...', 0]] }]);
    await answer(page, 'ScanProxies', []);
    await waitText(page, '#scanBtn', '프록시 스캔');
    assert.equal(await page.locator('#scanBtn').isEnabled(), true);
    assert.deepEqual(await tableRows(page), kEmptyResultRow);
    assert.equal(await stored(page, 'last_proxy_list'), JSON.stringify(kept));
    // The next start shows the kept list again.
    await page.reload();
    assert.deepEqual((await tableRows(page)).map((r) => r.proxy), ['192.0.2.4:8080']);
    await page.close();
  });

  test('a rejected scan gives the button back and leaves the scanning message', async () => {
    const page = await openPage({ standing: noUpdate });
    await click(page, '#scanBtn');
    await reject(page, 'ScanProxies', 'boom');
    await waitText(page, '#scanBtn', '프록시 스캔');
    assert.equal(await page.locator('#scanBtn').isEnabled(), true);
    assert.deepEqual((await tableRows(page))[0].cells, [['empty', '프록시 연결 테스트 중입니다...', 0]]);
    assert.equal(await stored(page, 'last_proxy_list'), null);
    await page.close();
  });
});

describe('anonymity grades', () => {
  const badges = (page) => page.$$eval('#proxyTableBody > tr.proxy-row', (rows) => rows.map((tr) => {
    const badge = tr.cells[1].querySelector('.grade');
    return [tr.dataset.proxy, badge.className, badge.textContent, getComputedStyle(badge).backgroundColor];
  }));
  const graded = [
    item({ ip_port: '192.0.2.1:1', ms: 50, anonymity: 'transparent' }),
    item({ ip_port: '192.0.2.2:1', ms: 400, anonymity: 'elite' }),
    item({ ip_port: '192.0.2.3:1', ms: 30, anonymity: 'unknown' }),
    item({ ip_port: '192.0.2.4:1', ms: 20, anonymity: 'anonymous' }),
    item({ ip_port: '192.0.2.5:1', ms: 100, anonymity: 'elite' }),
    item({ ip_port: '192.0.2.6:1', ms: 10, anonymity: 'tampered' }),  // a grade this page does not list
    item({ ip_port: '192.0.2.7:1', ms: 25 }),                          // kept from before grades
    item({ ip_port: '192.0.2.8:1', ms: 5, anonymity: 'transparent' }),
  ];

  test('a badge beside each address; elite, then anonymous, then unknown, then transparent, each by speed', async () => {
    const page = await openPage({ standing: noUpdate, storage: { last_proxy_list: JSON.stringify(graded) } });
    const green = 'rgb(6, 95, 70)', amber = 'rgb(120, 53, 15)', grey = 'rgb(51, 65, 85)', red = 'rgb(153, 27, 27)';
    assert.deepEqual(await badges(page), [
      ['192.0.2.5:1', 'grade grade-elite', '엘리트', green],
      ['192.0.2.2:1', 'grade grade-elite', '엘리트', green],
      ['192.0.2.4:1', 'grade grade-anonymous', '익명', amber],
      ['192.0.2.6:1', 'grade grade-unknown', '미확인', grey],
      ['192.0.2.7:1', 'grade grade-unknown', '미확인', grey],
      ['192.0.2.3:1', 'grade grade-unknown', '미확인', grey],
      ['192.0.2.8:1', 'grade grade-transparent', '투명', red],
      ['192.0.2.1:1', 'grade grade-transparent', '투명', red],
    ]);
    // The badge sits in the address's cell, after the address, on the same line.
    const [address, badge] = await page.$$eval('#proxyTableBody > tr:first-child > td:nth-child(2)', ([td]) => {
      const range = document.createRange();
      range.selectNodeContents(td.firstChild);
      return [range.getBoundingClientRect(), td.querySelector('.grade').getBoundingClientRect()].map((b) => [b.left, b.right, b.top, b.bottom]);
    });
    assert.ok(badge[0] > address[1] && badge[2] < address[3] && badge[3] > address[2], JSON.stringify([address, badge]));
    // The kept list stays as the scan answered it.
    assert.deepEqual(JSON.parse(await stored(page, 'last_proxy_list')), graded);
    await page.close();
  });

  test('a transparent row is used only after the question is answered yes', async () => {
    const page = await openPage({ standing: { ...noUpdate, GetBrowserProxyStatus: { value: direct } } });
    await click(page, '#scanBtn');
    await answer(page, 'ScanProxies', graded);
    await waitText(page, '#scanBtn', '프록시 스캔');
    const rowOf = (address) => page.locator(`tr.proxy-row[data-proxy="${address}"]`);

    await rowOf('192.0.2.1:1').click();
    await alertsOnce(page, 1);
    await page.waitForTimeout(200);
    assert.deepEqual(await callsOf(page, 'SetBrowserProxy'), []);

    page.acceptQuestions = true;
    await rowOf('192.0.2.1:1').click();
    await called(page, 'SetBrowserProxy');
    assert.deepEqual(await callsOf(page, 'SetBrowserProxy'), [['192.0.2.1:1']]);
    await answer(page, 'SetBrowserProxy', via('192.0.2.1:1'));

    // Other grades are used at once, without a question.
    for (const address of ['192.0.2.5:1', '192.0.2.4:1', '192.0.2.3:1', '192.0.2.7:1']) {
      await rowOf(address).click();
      await answer(page, 'SetBrowserProxy', via(address));
    }
    assert.deepEqual(page.alerts, ['이 프록시는 실제 IP를 사이트에 알립니다. 그래도 사용할까요?', '이 프록시는 실제 IP를 사이트에 알립니다. 그래도 사용할까요?']);
    assert.deepEqual((await callsOf(page, 'SetBrowserProxy')).map(([a]) => a), ['192.0.2.1:1', '192.0.2.5:1', '192.0.2.4:1', '192.0.2.3:1', '192.0.2.7:1']);
    await page.close();
  });
});

describe('scan progress and stop', () => {
  const progress = (fields) => ({ running: true, stage: 'probing', done: 0, total: 0, found: 0, ...fields });
  const statusShown = async (page) => [await shown(page, '#scanProgress'), await shown(page, '#cancelScanBtn')];
  const progressCalls = async (page) => (await callsOf(page, 'GetScanProgress')).length;

  test('while a scan runs its progress shows, asked at least twice a second, stage by stage', async () => {
    const page = await openPage({ standing: { ...noUpdate, GetScanProgress: { value: progress({ stage: 'lists' }) } } });
    assert.deepEqual(await statusShown(page), [false, false]);
    await click(page, '#scanBtn');
    assert.deepEqual(await statusShown(page), [true, true]);
    const stages = [
      [progress({ stage: 'lists' }), '프록시 목록을 불러오는 중...'],
      [progress({ done: 120, total: 360, found: 14 }), '스캔 중... 120/360 · 14개 발견'],
      // An answer from before the backend's scan began, or after it ended, changes nothing.
      [{ running: false, stage: '', done: 0, total: 0, found: 0 }, '스캔 중... 120/360 · 14개 발견'],
      [progress({ stage: 'geolocating', done: 360, total: 360, found: 30 }), '위치 확인 중... · 30개 발견'],
      [progress({ stage: 'something new', found: 30 }), '스캔 중...'],
    ];
    for (const [value, expected] of stages) {
      await answerAlways(page, 'GetScanProgress', value);
      const asked = await progressCalls(page);
      await called(page, 'GetScanProgress', asked + 2);
      assert.equal(await text(page, '#scanProgress'), expected, JSON.stringify(value));
    }
    const before = await progressCalls(page);
    await page.waitForTimeout(2000);
    const asked = (await progressCalls(page)) - before;
    assert.ok(asked >= 4, `${asked} questions in 2 s`);

    await answer(page, 'ScanProxies', [item({})]);
    await waitText(page, '#scanBtn', '프록시 스캔');
    assert.deepEqual(await statusShown(page), [false, false]);
    // No more questions once the scan has answered.
    const after = await progressCalls(page);
    await page.waitForTimeout(600);
    assert.ok((await progressCalls(page)) <= after + 1);
    await page.close();
  });

  test('stop asks the backend once and the partial result shows like a finished scan', async () => {
    const page = await openPage({ standing: { ...noUpdate, GetScanProgress: { value: progress({ done: 3, total: 10, found: 1 }) } } });
    const cancelButton = () => page.locator('#cancelScanBtn').evaluate((b) => [b.disabled, b.textContent]);
    await click(page, '#scanBtn');
    await click(page, '#cancelScanBtn');
    await called(page, 'CancelScan');
    assert.deepEqual(await cancelButton(), [true, '중지하는 중...']);
    await answer(page, 'CancelScan', true);
    const partial = [item({ ip_port: '192.0.2.1:8080' })];
    await answer(page, 'ScanProxies', partial);
    await waitText(page, '#scanBtn', '프록시 스캔');
    assert.deepEqual((await tableRows(page)).map((r) => r.proxy), ['192.0.2.1:8080']);
    assert.equal(await stored(page, 'last_proxy_list'), JSON.stringify(partial));
    assert.deepEqual(await statusShown(page), [false, false]);

    // The next scan offers the stop again; a stop the backend refuses gives the button back.
    await click(page, '#scanBtn');
    assert.deepEqual(await cancelButton(), [false, '스캔 중지']);
    await click(page, '#cancelScanBtn');
    await reject(page, 'CancelScan', 'no scan');
    await page.waitForFunction(() => !document.getElementById('cancelScanBtn').disabled);
    assert.deepEqual(await cancelButton(), [false, '스캔 중지']);
    assert.deepEqual(await callsOf(page, 'CancelScan'), [[], []]);
    await page.close();
  });
});

describe('update prompt', () => {
  const offer = (fields) => ({
    GetAppVersion: { value: '1.2.3' },
    CheckForUpdate: { value: { has_update: true, latest_version: '1.2.4', version_code: 10204, download_url: 'https://192.0.2.1/Corvane.exe', release_notes: '', ...fields } },
  });
  const overlayState = (page) => page.evaluate(() => {
    const modal = document.getElementById('autoUpdateModal');
    const button = document.getElementById('updateBtn');
    return {
      overlays: document.querySelectorAll('#autoUpdateModal').length,
      shown: modal ? getComputedStyle(modal).display !== 'none' : false,
      description: modal && getComputedStyle(modal).display !== 'none' ? document.getElementById('autoUpdateModalDesc').innerText : null,
      button: [getComputedStyle(button).display !== 'none', button.disabled, button.textContent],
    };
  });

  test('an offered update installs at once behind an overlay that takes every click', async () => {
    const page = await openPage({ standing: offer({}) });
    await page.waitForFunction(() => window.__backend.calls.some(([n]) => n === 'ApplyUpdate'));
    assert.deepEqual(await callsOf(page, 'ApplyUpdate'), [['https://192.0.2.1/Corvane.exe']]);
    assert.equal(await text(page, '#verText'), 'v1.2.3');
    assert.deepEqual(await overlayState(page), {
      overlays: 1,
      shown: true,
      description: 'v1.2.4 버전으로 업데이트를 다운로드하고 있습니다.\n완료되면 자동으로 재시작됩니다.',
      button: [true, true, '업데이트 중...'],
    });
    // The look of the overlay, its box and its spinner.
    const styles = await page.evaluate(() => {
      const css = (selector, ...props) => { const s = getComputedStyle(document.querySelector(selector)); return props.map((p) => s.getPropertyValue(p)); };
      const box = document.getElementById('autoUpdateModalDesc').parentElement;
      const [spinner, title] = box.children;
      const of = (e, ...props) => { const s = getComputedStyle(e); return props.map((p) => s.getPropertyValue(p)); };
      return {
        modal: css('#autoUpdateModal', 'position', 'z-index', 'background-color', 'backdrop-filter', 'align-items', 'justify-content'),
        box: of(box, 'background-color', 'color', 'border', 'border-radius', 'padding', 'min-width', 'text-align', 'box-shadow'),
        spinner: of(spinner, 'width', 'height', 'border-top-color', 'border-right-color', 'border-width', 'border-radius', 'margin-bottom', 'animation-name', 'animation-duration', 'animation-timing-function', 'animation-iteration-count'),
        title: [title.textContent, ...of(title, 'font-size', 'font-weight', 'margin-bottom')],
        description: css('#autoUpdateModalDesc', 'font-size', 'color', 'line-height'),
        covers: document.elementFromPoint(490, 360)?.closest('#autoUpdateModal') !== null,
      };
    });
    assert.deepEqual(styles, {
      modal: ['fixed', '99999', 'rgba(15, 23, 42, 0.72)', 'blur(4px)', 'center', 'center'],
      box: ['rgb(30, 41, 59)', 'rgb(248, 250, 252)', '1px solid rgba(255, 255, 255, 0.12)', '12px', '24px 28px', '300px', 'center', 'rgba(0, 0, 0, 0.4) 0px 20px 40px 0px'],
      spinner: ['32px', '32px', 'rgb(56, 189, 248)', 'rgba(56, 189, 248, 0.25)', '3px', '50%', '14px', 'spin', '0.8s', 'linear', 'infinite'],
      title: ['자동 업데이트 진행 중', '15px', '600', '6px'],
      description: ['13px', 'rgb(148, 163, 184)', '19.5px'],
      covers: true,
    });
    // Clicks land on the overlay, not on the controls beneath it.
    await assert.rejects(page.click('#scanBtn', { timeout: 1000 }));
    assert.deepEqual(await callsOf(page, 'ScanProxies'), []);
    // Success: nothing more happens on the page; the program ends by itself.
    await answer(page, 'ApplyUpdate', 'OK');
    await page.waitForTimeout(200);
    assert.equal((await overlayState(page)).shown, true);
    assert.deepEqual(page.alerts, []);
    await page.close();
  });

  test('a failed installation brings the alert and the button back for another attempt', async () => {
    const page = await openPage({ standing: offer({ latest_version: '' }) });
    await page.waitForFunction(() => window.__backend.calls.some(([n]) => n === 'ApplyUpdate'));
    assert.equal((await overlayState(page)).description.split('\n')[0], '새 버전으로 업데이트를 다운로드하고 있습니다.');
    await reject(page, 'ApplyUpdate', '업데이트 다운로드 실패: HTTP 404 <b>');
    await page.waitForFunction(() => !document.getElementById('updateBtn').disabled);
    assert.deepEqual(await alertsOnce(page, 1), ['업데이트 실패: 업데이트 다운로드 실패: HTTP 404 <b>']);
    assert.deepEqual(await overlayState(page), {
      overlays: 1,
      shown: false,
      description: null,
      button: [true, false, '업데이트 중...'],
    });
    // Another attempt from the button, with the same URL and without a version.
    await click(page, '#updateBtn');
    await page.waitForFunction(() => window.__backend.calls.filter(([n]) => n === 'ApplyUpdate').length === 2);
    assert.deepEqual(await callsOf(page, 'ApplyUpdate'), [['https://192.0.2.1/Corvane.exe'], ['https://192.0.2.1/Corvane.exe']]);
    const again = await overlayState(page);
    assert.deepEqual([again.overlays, again.shown, again.button], [1, true, [true, true, '업데이트 중...']]);
    assert.ok(again.description.startsWith('새 버전으로 '), again.description);
    await page.close();
  });

  test('answers that offer nothing install nothing, silently', async () => {
    const checkAnswer = (value) => ({ ...offer({}), CheckForUpdate: { value } });
    const cases = [
      ['no update', offer({ has_update: false }), 'v1.2.3'],
      ['no download URL', offer({ download_url: '' }), 'v1.2.3'],
      ['has_update missing', offer({ has_update: undefined }), 'v1.2.3'],
      ['has_update not a boolean', offer({ has_update: 'yes' }), 'v1.2.3'],
      ['null answer', checkAnswer(null), 'v1.2.3'],
      ['version unreadable: no check at all', { ...offer({}), GetAppVersion: { error: 'no version' } }, ''],
    ];
    for (const [name, standing, version] of cases) {
      const page = await openPage({ standing });
      await page.waitForFunction((n) => window.__backend.calls.length >= n, version ? 3 : 2);
      await page.waitForTimeout(200);
      assert.equal(await text(page, '#verText'), version, name);
      assert.deepEqual(await callsOf(page, 'CheckForUpdate'), version ? [[]] : [], name);
      assert.deepEqual(await callsOf(page, 'ApplyUpdate'), [], name);
      assert.deepEqual(await overlayState(page), { overlays: 0, shown: false, description: null, button: [false, false, '업데이트 설치'] }, name);
      assert.deepEqual(page.alerts, [], name);
      // Without an offered download the update function does nothing.
      await page.evaluate(() => doUpdate());
      assert.equal(await page.locator('#autoUpdateModal').count(), 0, name);
      await page.close();
    }
  });
});
