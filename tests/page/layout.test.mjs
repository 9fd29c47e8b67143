// The control page in headless Chromium with a scripted backend at window.corvane.App.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { answer, calls, checkInPage, defaultStartPage, openPage, text } from './support.mjs';

// The start sequence's first calls, made before any answer arrives.
const kStartCalls = [['GetBrowserProxyStatus', []], ['GetAppVersion', []], ['GetDeviceSummary', []]];

describe('before the backend answers', () => {
  test('every element, id, class and initial text', async () => {
    const page = await openPage();
    const doc = await page.evaluate(() => {
      const q = (s) => document.querySelector(s);
      const all = (s) => [...document.querySelectorAll(s)];
      return {
        lang: document.documentElement.lang,
        charset: document.characterSet,
        title: document.title,
        external: all('link, script[src], img, iframe, object, embed').length,
        cards: all('body > .container > .card').length,
        heading: q('.card .header .title').textContent,
        verText: q('.title > #verText').textContent,
        updateBtn: [q('#updateBtn').className, q('#updateBtn').textContent, getComputedStyle(q('#updateBtn')).display],
        badge: [q('#statusBadge').className, q('#statusBadge').textContent],
        rightGroup: [...q('#statusBadge').parentElement.children].map((e) => e.id),
        url: [q('#urlInput').value, q('#urlInput').placeholder, q('#urlInput').getAttribute('list')],
        datalist: all('datalist#urlHistoryList > option').map((o) => o.value),
        checkbox: [q('#blockImagesChk').type, q('#blockImagesChk').checked, q('#blockImagesChk').closest('label').textContent],
        exitCheckbox: [q('#blockOnExitChangeChk').checked, q('#blockOnExitChangeChk').closest('label').textContent],
        exitNotice: [q('#exitNotice').className, q('#confirmExitBtn').className, q('#confirmExitBtn').textContent],
        urlRowButtons: all('.header + .row > button').map((b) => [b.className, b.textContent, b.getAttribute('onclick')]),
        info: [q('.info-bar > #localAddrText').textContent, q('.info-bar > #ipResultText').textContent],
        custom: [q('#customProxyInput').value, q('#customProxyInput').placeholder],
        proxyButtons: all('.card:nth-child(2) > .row:first-child > button').map((b) => [b.id, b.className, b.textContent, b.getAttribute('onclick')]),
        cancel: [q('#cancelScanBtn').className, q('#cancelScanBtn').textContent, q('#cancelScanBtn').getAttribute('onclick')],
        // Shown only while they have something to say, or while a scan runs.
        shown: ['tzNotice', 'customProxyMsg', 'scanProgress', 'cancelScanBtn', 'exitNotice'].map((id) => q('#' + id).checkVisibility()),
        device: q('.header > #deviceLine').textContent,
        heads: all('thead th').map((th) => th.textContent),
        rows: all('#proxyTableBody > tr').map((tr) => [...tr.cells].map((td) => [td.className, td.colSpan, td.textContent])),
      };
    });
    assert.deepEqual(doc, {
      lang: 'ko',
      charset: 'UTF-8',
      title: 'Corvane',
      external: 0,
      cards: 2,
      heading: '🌐 독립 Corvane ',
      verText: '',
      updateBtn: ['btn-primary', '업데이트 설치', 'none'],
      badge: ['badge', 'Direct (시스템 영향 없음)'],
      rightGroup: ['updateBtn', 'statusBadge'],
      url: [defaultStartPage, `접속할 URL 입력 (예: ${checkInPage})`, 'urlHistoryList'],
      datalist: [checkInPage, defaultStartPage],  // the start sequence's default suggestions
      checkbox: ['checkbox', false, '이미지 차단(절약)'],
      exitCheckbox: [false, '출구 IP가 바뀌면 차단'],
      exitNotice: ['notice exit-notice', 'btn-secondary btn-small', '새 출구 IP 사용'],
      urlRowButtons: [
        ['btn-success', '독립 브라우저 열기', 'launchBrowser()'],
        ['btn-secondary', '🔄 기기 갱신', 'resetDevice()'],
        ['btn-secondary', '현재 IP 확인', 'checkIP()'],
      ],
      info: ['로컬 프록시: 초기화 중...', ''],
      custom: ['', '커스텀 프록시 추가 (예: 1.2.3.4:8080 또는 user:pass@1.2.3.4:8080)'],
      proxyButtons: [
        ['', 'btn-primary', '추가', 'addCustom()'],
        ['', 'btn-danger', 'Direct 전환', 'setDirect()'],
        ['scanBtn', 'btn-secondary', '프록시 스캔', 'scanProxies()'],
      ],
      cancel: ['btn-secondary btn-small', '스캔 중지', 'cancelScan()'],
      shown: [false, false, false, false, false],
      device: '',
      heads: ['출처', '프록시 주소', '국가 / 도시', '속도', 'ISP'],
      rows: [[['empty', 5, "상단의 '프록시 스캔' 버튼을 눌러 사용 가능한 프록시를 불러오세요."]]],
    });
    // The start sequence has asked for the status once, without arguments.
    assert.deepEqual(await calls(page), kStartCalls);
    await page.close();
  });
});

describe('the status answer', () => {
  const cases = [
    {
      name: 'direct with a local proxy',
      status: { local_addr: '127.0.0.1:5555', upstream: '', is_direct: true },
      badge: ['badge', 'Direct (프록시 미사용)'],
      addr: '브라우저 전용 로컬 프록시: 127.0.0.1:5555',
    },
    {
      name: 'no local proxy',
      status: { local_addr: '', upstream: '', is_direct: true },
      badge: ['badge', 'Direct (프록시 미사용)'],
      addr: '브라우저 전용 로컬 프록시: -',
    },
    {
      name: 'upstream without credentials, shown whole',
      status: { local_addr: '127.0.0.1:1', upstream: 'http://192.0.2.1:8080', is_direct: false },
      badge: ['badge active', '프록시 적용됨: http://192.0.2.1:8080'],
      addr: '브라우저 전용 로컬 프록시: 127.0.0.1:1',
    },
    {
      name: 'upstream with credentials, password masked',
      status: { local_addr: '127.0.0.1:1', upstream: 'http://user:s3cr:et@192.0.2.1:8080', is_direct: false },
      badge: ['badge active', '프록시 적용됨: http://user:****@192.0.2.1:8080'],
      addr: '브라우저 전용 로컬 프록시: 127.0.0.1:1',
      secret: 's3cr:et',
    },
    {
      name: 'a password holding "@" is masked whole',
      status: { local_addr: '127.0.0.1:1', upstream: 'http://user:p@ss@192.0.2.1:8080', is_direct: false },
      badge: ['badge active', '프록시 적용됨: http://user:****@192.0.2.1:8080'],
      addr: '브라우저 전용 로컬 프록시: 127.0.0.1:1',
      secret: 'ss@',
    },
    {
      name: 'host, port, user and password joined by colons: the password is masked',
      status: { local_addr: '127.0.0.1:1', upstream: 'http://192.0.2.1:8080:user:s3cr:et', is_direct: false },
      badge: ['badge active', '프록시 적용됨: http://192.0.2.1:8080:user:****'],
      addr: '브라우저 전용 로컬 프록시: 127.0.0.1:1',
      secret: 's3cr',
    },
    {
      name: 'a SOCKS upstream keeps its scheme and masks its password, seller form too',
      status: { local_addr: '127.0.0.1:1', upstream: 'socks5://user:s3cr@192.0.2.1:1080', is_direct: false },
      badge: ['badge active', '프록시 적용됨: socks5://user:****@192.0.2.1:1080'],
      addr: '브라우저 전용 로컬 프록시: 127.0.0.1:1',
      secret: 's3cr',
    },
    {
      name: 'a SOCKS upstream in the seller form masks its password',
      status: { local_addr: '127.0.0.1:1', upstream: 'socks4a://192.0.2.1:1080:user:s3cr:et', is_direct: false },
      badge: ['badge active', '프록시 적용됨: socks4a://192.0.2.1:1080:user:****'],
      addr: '브라우저 전용 로컬 프록시: 127.0.0.1:1',
      secret: 's3cr',
    },
    {
      name: 'https upstream, user name without password stays visible',
      status: { local_addr: '127.0.0.1:1', upstream: 'https://only-user@192.0.2.1:443', is_direct: false },
      badge: ['badge active', '프록시 적용됨: https://only-user@192.0.2.1:443'],
      addr: '브라우저 전용 로컬 프록시: 127.0.0.1:1',
    },
    {
      name: 'markup in the answer shows as text',
      status: { local_addr: '<b>x</b>', upstream: '', is_direct: true },
      badge: ['badge', 'Direct (프록시 미사용)'],
      addr: '브라우저 전용 로컬 프록시: <b>x</b>',
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const page = await openPage();
      await answer(page, 'GetBrowserProxyStatus', c.status);
      await page.waitForFunction(() => document.getElementById('localAddrText').textContent.startsWith('브라우저'));
      const badge = await page.locator('#statusBadge').evaluate((e) => [e.className, e.textContent]);
      assert.deepEqual(badge, c.badge);
      assert.equal(await text(page, '#localAddrText'), c.addr);
      assert.equal(await page.locator('#localAddrText b').count(), 0);
      if (c.secret) assert.ok(!(await page.evaluate(() => document.body.innerText)).includes(c.secret));
      await page.close();
    });
  }
});

describe('the look', () => {
  // Rows and latency cells are built by the table's script; their styles are checked on samples.
  async function withSampleRows(page) {
    await page.evaluate(() => {
      const body = document.getElementById('proxyTableBody');
      for (const [cls, ms] of [['', 'ms-fast'], ['selected', 'ms-mid'], ['', 'ms-slow']]) {
        const tr = body.insertRow();
        tr.className = ('proxy-row ' + cls).trim();
        const td = tr.insertCell();
        td.className = ms;
        td.textContent = '1 ms';
      }
    });
  }

  test('colours and sizes', async () => {
    const page = await openPage();
    await withSampleRows(page);
    await answer(page, 'GetBrowserProxyStatus', { local_addr: '', upstream: 'http://x:1', is_direct: false });
    await page.waitForFunction(() => document.getElementById('statusBadge').classList.contains('active'));
    const checks = [
      ['body', 'background-color', 'rgb(15, 23, 42)'],
      ['body', 'color', 'rgb(226, 232, 240)'],
      ['body', 'padding', '20px'],
      ['body', 'font-family', '-apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, sans-serif'],
      ['body', 'box-sizing', 'border-box'],
      ['body', 'margin', '0px'],
      ['.container', 'max-width', '940px'],
      ['.container', 'row-gap', '16px'],
      ['.card', 'background-color', 'rgb(30, 41, 59)'],
      ['.card', 'border', '1px solid rgb(51, 65, 85)'],
      ['.card', 'border-radius', '10px'],
      ['.card', 'padding', '16px'],
      ['.header', 'justify-content', 'space-between'],
      ['.header', 'flex-wrap', 'wrap'],
      ['.header', 'column-gap', '10px'],
      ['#statusBadge', 'border-radius', '999px'],
      ['#statusBadge', 'font-size', '12px'],
      ['#statusBadge', 'font-weight', '600'],
      ['#statusBadge', 'padding', '6px 12px'],
      ['#statusBadge', 'background-color', 'rgb(6, 95, 70)'],
      ['#statusBadge', 'color', 'rgb(52, 211, 153)'],
      ['#statusBadge', 'border', '1px solid rgb(16, 185, 129)'],
      ['.title', 'font-size', '18px'],
      ['.title', 'font-weight', '700'],
      ['.title', 'color', 'rgb(248, 250, 252)'],
      ['#verText', 'font-size', '12px'],
      ['#verText', 'font-weight', '400'],
      ['#verText', 'color', 'rgb(100, 116, 139)'],
      ['.header + .row', 'margin-top', '14px'],
      ['.row', 'column-gap', '8px'],
      ['.row', 'flex-wrap', 'wrap'],
      ['#urlInput', 'background-color', 'rgb(15, 23, 42)'],
      ['#urlInput', 'color', 'rgb(248, 250, 252)'],
      ['#urlInput', 'border', '1px solid rgb(71, 85, 105)'],
      ['#urlInput', 'border-radius', '6px'],
      ['#urlInput', 'padding', '9px 12px'],
      ['#urlInput', 'font-size', '13px'],
      ['#urlInput', 'outline-style', 'none'],
      ['label', 'column-gap', '5px'],
      ['label', 'font-size', '12px'],
      ['label', 'color', 'rgb(148, 163, 184)'],
      ['label', 'cursor', 'pointer'],
      ['.btn-success', 'background-color', 'rgb(5, 150, 105)'],
      ['.btn-success', 'color', 'rgb(255, 255, 255)'],
      ['.btn-success', 'font-size', '13px'],
      ['.btn-success', 'font-weight', '600'],
      ['.btn-success', 'padding', '9px 14px'],
      ['.btn-success', 'border-radius', '6px'],
      ['.btn-success', 'border-style', 'none'],
      ['.btn-success', 'cursor', 'pointer'],
      ['.btn-success', 'transition', 'background 0.15s'],
      ['#scanBtn', 'background-color', 'rgb(51, 65, 85)'],
      ['#scanBtn', 'color', 'rgb(226, 232, 240)'],
      ['.btn-danger', 'background-color', 'rgb(220, 38, 38)'],
      ['.card:nth-child(2) .btn-primary', 'background-color', 'rgb(2, 132, 199)'],
      ['.header + .row > button:nth-of-type(2)', 'background-color', 'rgb(124, 58, 237)'],
      ['.header + .row > button:nth-of-type(2)', 'color', 'rgb(255, 255, 255)'],
      ['#updateBtn', 'font-size', '12px'],
      ['#updateBtn', 'padding', '6px 10px'],
      ['.info-bar', 'margin-top', '10px'],
      ['.info-bar', 'font-size', '12px'],
      ['.info-bar', 'color', 'rgb(148, 163, 184)'],
      ['.info-bar', 'justify-content', 'space-between'],
      ['table', 'border-spacing', '0px'],
      ['.table-wrap', 'margin-top', '12px'],
      ['.table-wrap', 'overflow', 'auto'],
      ['table', 'font-size', '13px'],
      ['th', 'position', 'sticky'],
      ['th', 'background-color', 'rgb(30, 41, 59)'],
      ['th', 'font-size', '12px'],
      ['th', 'font-weight', '600'],
      ['th', 'color', 'rgb(148, 163, 184)'],
      ['th', 'text-align', 'left'],
      ['th', 'padding', '10px 8px'],
      ['th', 'border-bottom', '1px solid rgb(51, 65, 85)'],
      ['td.empty', 'padding', '30px'],
      ['td.empty', 'text-align', 'center'],
      ['td.empty', 'color', 'rgb(100, 116, 139)'],
      ['.proxy-row', 'cursor', 'pointer'],
      ['.proxy-row', 'transition', 'background 0.12s'],
      ['.proxy-row.selected', 'background-color', 'rgb(12, 74, 110)'],
      ['td.ms-fast', 'color', 'rgb(52, 211, 153)'],
      ['td.ms-mid', 'color', 'rgb(251, 191, 36)'],
      ['td.ms-slow', 'color', 'rgb(248, 113, 113)'],
      ['td.ms-slow', 'font-weight', '600'],
    ];
    const actual = await page.evaluate((list) => list.map(([s, p]) => getComputedStyle(document.querySelector(s)).getPropertyValue(p)), checks);
    const mismatches = checks.flatMap(([s, p, want], i) => (actual[i] === want ? [] : [`${s} ${p}: ${actual[i]} != ${want}`]));
    assert.deepEqual(mismatches, []);
    // 940 px column, centred in the 980 px window behind 20 px of page space; the table spans the card.
    const boxes = await page.evaluate(() => ['.container', '.card:nth-child(2)', 'table']
      .map((s) => document.querySelector(s).getBoundingClientRect()).map((b) => [b.x, b.width]));
    assert.deepEqual(boxes, [[20, 940], [20, 940], [37, 940 - 2 - 32]]);
    await page.setViewportSize({ width: 1400, height: 720 });
    const centred = await page.locator('.container').boundingBox();
    assert.deepEqual([centred.x, centred.width], [(1400 - 940) / 2, 940]);
    await page.close();
  });

  test('colours under the pointer and in focus', async () => {
    const page = await openPage();
    await withSampleRows(page);
    const hovered = async (selector) => {
      await page.hover(selector.startsWith('.proxy-row') ? `${selector} td` : selector);
      await page.waitForTimeout(400);  // past the background transitions
      return page.locator(selector).evaluate((e) => getComputedStyle(e).backgroundColor);
    };
    const device = '.header + .row > button:nth-of-type(2)';
    const cases = [
      [device, 'rgb(124, 58, 237)'],  // stays purple
      ['#scanBtn', 'rgb(71, 85, 105)'],
      ['.header + .row > button:nth-of-type(3)', 'rgb(71, 85, 105)'],
      ['.btn-success', 'rgb(4, 120, 87)'],
      ['.btn-danger', 'rgb(185, 28, 28)'],
      ['.card:nth-child(2) .btn-primary', 'rgb(3, 105, 161)'],
      ['.proxy-row:nth-child(2)', 'rgb(38, 53, 73)'],  // the first sample row, not selected
    ];
    for (const [selector, colour] of cases) assert.equal(await hovered(selector), colour, selector);
    await page.focus('#customProxyInput');
    assert.equal(await page.locator('#customProxyInput').evaluate((e) => getComputedStyle(e).borderColor), 'rgb(56, 189, 248)');
    await page.close();
  });
});

describe('layout and input', () => {
  test('lines wrap in a narrow window and fields never get under 220 px', async () => {
    const page = await openPage({ width: 980, height: 720 });
    const measure = () => page.evaluate(() => {
      // Items of one line share their vertical centre (the lines centre their items).
      const centre = (e) => { const b = e.getBoundingClientRect(); return Math.round(b.top + b.height / 2); };
      const lines = (row) => new Set([...row.children].filter((e) => e.offsetParent).map(centre)).size;
      return {
        urlLines: lines(document.querySelector('.header + .row')),
        proxyLines: lines(document.querySelector('.card:nth-child(2) .row')),
        fields: ['urlInput', 'customProxyInput'].map((id) => document.getElementById(id).getBoundingClientRect().width),
      };
    });
    const wide = await measure();
    assert.equal(wide.urlLines, 1);
    assert.equal(wide.proxyLines, 1);
    // Every width down to a phone's: a field may share its line only while it keeps 220 px.
    for (let width = 960; width >= 300; width -= 20) {
      await page.setViewportSize({ width, height: 720 });
      const narrow = await measure();
      if (width <= 640) assert.ok(narrow.urlLines > 1, `URL line wraps at ${width}`);
      for (const w of narrow.fields) assert.ok(w >= 220, `field ${w} px at ${width}`);
    }
    await page.close();
  });

  test('the browser card stays in view while the table scrolls inside its card, both ways, under its head', async () => {
    const rows = Array.from({ length: 120 }, (_, i) => ({
      source: i % 3 ? '무료' : '커스텀', ip_port: `user${i}:pw@192.0.2.${i}:${8000 + i}`, ip: '192.0.2.1',
      country: 'KR', city: 'Seoul', ms: 100 + i, isp: 'A provider with a rather long name, Inc.',
    }));
    const page = await openPage({ storage: { last_proxy_list: JSON.stringify(rows) } });
    for (const width of [980, 520, 360]) {
      await page.setViewportSize({ width, height: 720 });
      const seen = await page.evaluate(() => {
        const wrap = document.querySelector('.table-wrap');
        wrap.scrollTop = wrap.scrollHeight;
        wrap.scrollLeft = wrap.scrollWidth;
        window.scrollTo(0, document.body.scrollHeight);
        const box = (selector) => document.querySelector(selector).getBoundingClientRect();
        const view = wrap.getBoundingClientRect();
        const inner = { bottom: view.top + wrap.clientTop + wrap.clientHeight, right: view.left + wrap.clientLeft + wrap.clientWidth };
        const browserCard = box('.card');
        const proxyCard = box('.proxy-card');
        const head = box('thead th');
        const lastRow = box('#proxyTableBody > tr:last-child');
        const lastCell = box('#proxyTableBody > tr:last-child > td:last-child');
        const doc = document.scrollingElement;
        return {
          pageScrolls: doc.scrollHeight > innerHeight || doc.scrollWidth > innerWidth,
          browserCardInView: browserCard.top >= 0 && browserCard.bottom <= innerHeight,
          proxyCardInView: proxyCard.right <= innerWidth && proxyCard.bottom <= innerHeight,
          tableScrolledDown: wrap.scrollTop > 0,
          tableScrolledSideways: wrap.scrollLeft > 0,
          headOnTop: Math.abs(head.top - view.top) < 1,
          lastRowShown: lastRow.bottom <= inner.bottom + 1 && lastRow.top >= head.bottom - 1,
          lastColumnShown: lastCell.right <= inner.right + 1,
        };
      });
      assert.deepEqual(seen, {
        pageScrolls: false,
        browserCardInView: true,
        proxyCardInView: true,
        tableScrolledDown: true,
        tableScrolledSideways: width < 600,  // the table keeps its columns readable and scrolls instead
        headOnTop: true,
        lastRowShown: true,
        lastColumnShown: true,
      }, `at ${width} px`);
    }
    await page.close();
  });

  test('page text cannot be selected while fields stay editable', async () => {
    const page = await openPage();
    const title = await page.locator('.title').boundingBox();
    await page.mouse.move(title.x + 2, title.y + title.height / 2);
    await page.mouse.down();
    await page.mouse.move(title.x + title.width - 2, title.y + title.height / 2, { steps: 5 });
    await page.mouse.up();
    await page.keyboard.press('Control+A');
    assert.equal(await page.evaluate(() => window.getSelection().toString()), '');

    await page.click('#customProxyInput');
    await page.keyboard.type('user:pass@192.0.2.1:8080');
    await page.keyboard.press('Control+A');
    const field = await page.locator('#customProxyInput').evaluate((e) => [e.value, e.selectionStart, e.selectionEnd]);
    assert.deepEqual(field, ['user:pass@192.0.2.1:8080', 0, 24]);
    // The checkbox toggles from its text.
    await page.click('text=이미지 차단(절약)');
    assert.equal(await page.locator('#blockImagesChk').isChecked(), true);
    await page.close();
  });
});
