// The HTML report: lays out the JSON report embedded in the page, as --json writes it, and the
// view beside it, which holds every figure and sentence as the text report writes them (units,
// decimals, words) and the unit and decimals of every chart. This script computes no figure: it
// shows the view's strings and draws the document's series. Fields of the document it does not
// know (other loadrun versions add some) are shown as they are, and absent ones are left out.
(function () {
  'use strict';
  const report = JSON.parse(document.getElementById('loadrun-report').textContent);
  const viewElement = document.getElementById('loadrun-view');
  const view = viewElement ? JSON.parse(viewElement.textContent) : {};
  const page = document.getElementById('page');

  // ---- building blocks ----------------------------------------------------------------------
  function el(tag, attrs, ...children) {
    const node = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) if (v !== undefined && v !== null) node.setAttribute(k, v);
    for (const c of children.flat()) {
      if (c === undefined || c === null || c === false) continue;
      node.append(c instanceof Node ? c : document.createTextNode(String(c)));
    }
    return node;
  }
  const isNum = (v) => typeof v === 'number' && isFinite(v);
  // A figure as the view writes it; "-" (not measured) is shown as the page's dash.
  function shown(text) {
    if (text === undefined || text === null || text === '' || text === '-') return el('span', { class: 'note' }, '–');
    return document.createTextNode(String(text));
  }
  // A median with its range: the range on a line of its own, so that wide tables stay narrow.
  function ranged(text) {
    if (typeof text !== 'string') return shown(text);
    const at = text.indexOf(' [');
    if (at < 0) return shown(text);
    return el('span', {}, text.slice(0, at), el('br', {}), el('span', { class: 'range' }, text.slice(at + 1)));
  }
  function table(head, rows, textColumns, cell) {
    const text = new Set(textColumns || [0]);
    const show = cell || shown;
    return el('div', { class: 'table-box' }, el('table', {},
      el('thead', {}, el('tr', {}, head.map((h, i) => el('th', { class: text.has(i) ? 'text' : null }, h)))),
      el('tbody', {}, rows.map((r) => el('tr', {}, r.map((c, i) => el('td', { class: text.has(i) ? 'text' : null },
        c instanceof Node ? c : show(c))))))));
  }
  function section(title, ...content) { return el('section', {}, el('h2', {}, title), ...content); }
  function facts(lines) { return el('ul', { class: 'facts' }, (lines || []).map((f) => el('li', {}, f))); }
  function textOf(item) {
    if (typeof item === 'string') return item;
    if (item && typeof item === 'object')
      for (const k of ['text', 'message', 'hint', 'what', 'why']) if (typeof item[k] === 'string') return item[k];
    return JSON.stringify(item);
  }
  function plain(v) {
    if (v === null || v === undefined) return '–';
    if (Array.isArray(v)) return v.length === 0 ? 'none' : v.map(plain).join('; ');
    if (typeof v === 'object') return Object.entries(v).map(([k, x]) => `${k.replace(/_/g, ' ')} ${plain(x)}`).join(', ');
    return String(v);
  }
  const chartFormat = (id) => (view.charts && view.charts[id]) || { unit: '', decimals: 2 };

  // ---- the shape of the document --------------------------------------------------------------
  const comparison = Array.isArray(report.rounds);
  const viewRounds = Array.isArray(view.rounds) ? view.rounds : [];
  const viewOf = (round, server) => (viewRounds[round] && viewRounds[round][server]) || {};
  const single = [];  // the runs of a single run: the server, the baseline, a flood's ceiling
  if (!comparison) {
    single.push({ title: report.name === 'loadcheck' ? 'loadcheck' : 'server', run: report });
    if (report.baseline) single.push({ title: 'baseline', run: report.baseline });
    if (report.readonly) single.push({ title: 'read-only ceiling', run: report.readonly });
    single.forEach((r, i) => { r.view = viewOf(0, i); if (r.view.title) r.title = r.view.title; });
  }
  const serverNames = comparison ? (report.summary || []).map((s) => s.name) : single.map((r) => r.title);
  const palette = ['#0a66c2', '#d1242f', '#1a7f37', '#8250df', '#bf8700', '#1b7c83', '#cf222e', '#6e7781'];
  const colourOf = (serverIndex) => palette[serverIndex % palette.length];

  // ---- the verdict ----------------------------------------------------------------------------
  const status = report.status;
  const verdictClass = status === 0 ? 'ok' : status === 3 ? 'warn' : 'bad';
  page.append(el('h1', {}, comparison ? 'loadrun comparison' : 'loadrun report'));
  // The servers with their commands, where that stays within three lines or so; else (a class)
  // their names, each one's command being in its report folded under the grading table.
  const withCommands = (report.summary || []).map((s) => (s.name === s.command ? s.name : `${s.name} (${s.command})`)).join(', ');
  const folded = view.grading && view.grading.folded;
  page.append(el('p', { class: 'sub' }, comparison
    ? `${report.rounds.length} round${report.rounds.length === 1 ? '' : 's'}` +
      (report.warmup ? ` after ${report.warmup} warm-up round${report.warmup === 1 ? '' : 's'}` : '') +
      `, ${serverNames.length} server${serverNames.length === 1 ? '' : 's'}: ` +
      (folded && withCommands.length > 500 ? serverNames.join(', ') : withCommands)
    : single.map((r) => `${r.title}: ${r.run.label}`).join('; ')));
  page.append(el('div', { id: 'verdict', class: 'verdict ' + verdictClass, 'data-status': String(status) },
    el('span', { class: 'status' }, `status ${status}`), report.result || ''));

  // The grading table first: a row per server, at a glance, sortable by any column; what does not
  // fit a row below it, and of a class each server's own report folded under the table.
  const glance = view.grading;
  const grading = report.grading_table;
  const markOf = (text) => String(text).startsWith('✓') ? 'pass' : String(text).startsWith('✗') ? 'fail' : null;
  if (glance && Array.isArray(glance.head) && Array.isArray(glance.rows) && glance.rows.length > 0) {
    const anchor = (i) => `server-${i}`;
    // A heading may break after a metric's owner ("lookup." and "wall_s<5").
    const heading = (h) => { const at = h.indexOf('.'); return at < 0 ? h : [h.slice(0, at + 1), el('wbr', {}), h.slice(at + 1)]; };
    const body = el('tbody', {}, glance.rows.map((row, i) => el('tr', { 'data-server': row.label, 'data-reference': row.reference ? 'yes' : null },
      row.cells.map((cell, c) => {
        const key = isNum(cell.key) ? String(cell.key) : null;
        if (c === 0) return el('td', { class: 'text', 'data-key': row.label },
          glance.folded ? el('a', { href: '#' + anchor(i) }, cell.text) : cell.text);
        if (c === 1) return el('td', { 'data-key': key }, el('span', { class: row.status === 0 ? 'pass' : 'fail', 'data-status': cell.text }, cell.text));
        const mark = markOf(cell.text);
        return el('td', { class: c >= glance.first_check && c < glance.first_check + glance.checks ? 'text' : null, 'data-key': key },
          mark ? el('span', { class: mark }, cell.text) : cell.text === '' ? '' : shown(cell.text));
      }))));
    // Sorting by a column: by its figure where the cell has one (those without after), else by
    // its text; the reference stays first, apart from the servers it is set against.
    let sortedBy = -1, ascending = true;
    const sortBy = (c) => {
      ascending = sortedBy === c ? !ascending : true;
      sortedBy = c;
      const rows = Array.from(body.rows);
      const fixed = rows.filter((r) => r.dataset.reference === 'yes');
      const rest = rows.filter((r) => r.dataset.reference !== 'yes');
      const keyOf = (r) => r.cells[c].dataset.key;
      rest.sort((a, b) => {
        const ka = keyOf(a), kb = keyOf(b);
        if (ka === undefined || kb === undefined) return (ka === undefined) - (kb === undefined);
        const na = Number(ka), nb = Number(kb);
        const order = c === 0 ? ka.localeCompare(kb) : na - nb;
        return ascending ? order : -order;
      });
      for (const r of fixed.concat(rest)) body.append(r);
      for (const [i, th] of Array.from(head.cells).entries())
        th.setAttribute('aria-sort', i === c ? (ascending ? 'ascending' : 'descending') : 'none');
    };
    const head = el('tr', {}, glance.head.map((h, c) => {
      const th = el('th', { class: c === 0 ? 'text sortable' : 'sortable', 'aria-sort': 'none', title: 'sort by ' + h, 'data-column': String(c) }, heading(h));
      th.addEventListener('click', () => sortBy(c));
      return th;
    }));
    const notes = [];
    for (const line of glance.common || []) notes.push(el('li', {}, line));
    if (!glance.folded)
      for (const row of glance.rows) notes.push(el('li', {}, `${row.label}: ${(row.notes || []).join('; ')}`));
    page.append(section('Grading: each server by itself',
      el('p', { class: 'note' }, typeof glance.note === 'string' ? glance.note : ''),
      el('div', { id: 'grading' }, el('div', { class: 'table-box' }, el('table', { class: 'grading' }, el('thead', {}, head), body))),
      notes.length > 0 ? el('ul', { class: 'facts', id: 'grading-notes' }, notes) : null,
      glance.folded ? el('div', { id: 'servers' }, glance.rows.map((row, i) => el('details', { id: anchor(i), 'data-server': row.label },
        el('summary', {}, el('span', { class: row.status === 0 ? 'pass' : 'fail' }, `status ${row.status}`), ' ',
          el('strong', {}, row.label), row.reference ? ' (reference)' : '', `: ${(row.notes || [])[0] || ''}`),
        el('ul', { class: 'facts' }, (row.notes || []).slice(1).map((n) => el('li', {}, n))),
        typeof row.report === 'string' ? el('pre', { class: 'own' }, row.report) : null))) : null));
  } else if (grading && Array.isArray(grading.columns) && Array.isArray(grading.rows) && grading.rows.length > 0) {
    // A page without the view's table: the document's own cells.
    const statusOf = (row) => Number(row[1]);
    page.append(section('Grading: each server by itself',
      el('p', { class: 'note' }, typeof grading.note === 'string' ? grading.note
        : 'status 0 passed, 1 its run failed, 2 not set up, 3 a check did not hold; ratios to loadcheck'),
      el('div', { id: 'grading' }, table(grading.columns, grading.rows.map((row) => row.map((cell, i) =>
        i === 1 ? el('span', { class: statusOf(row) === 0 ? 'pass' : 'fail', 'data-status': cell }, cell)
          : markOf(cell) ? el('span', { class: markOf(cell) }, cell) : cell)),
      [0, 2, 3, grading.columns.length - 1]))));
  }

  // The checks with their values as the text gives them (units included); a saved report's checks
  // come from the document alone.
  const checks = Array.isArray(view.checks) && view.checks.length > 0 ? view.checks
    : (Array.isArray(report.checks) ? report.checks : []);
  if (checks.length > 0) {
    const held = checks.filter((c) => c.passed).length;
    page.append(section(`Checks: ${held} of ${checks.length} held`,
      table(['', 'check', 'value'], checks.map((c) => [
        el('span', { class: c.passed ? 'pass' : 'fail' }, c.passed ? '✓' : '✗'),
        el('code', {}, c.check), typeof c.value === 'string' ? shown(c.value)
          : isNum(c.value) ? el('span', { class: 'note' }, 'as saved: ' + String(c.value)) : el('span', { class: 'note' }, 'not measured')]), [0, 1])));
  }

  // Hints as the text lists them, from the view: the share of the waiting each explains, largest
  // first, each run's beside its server. Any other hint of the document (another loadrun's, or a
  // page without the view) is shown as it is: each run's beside its server, else the document's
  // own (a report from before every run carried its hints). The same text is said once.
  const hints = [];
  const said = new Set();
  for (const h of Array.isArray(view.hints) ? view.hints : []) {
    if (!h || typeof h.line !== 'string') continue;
    said.add(typeof h.text === 'string' ? h.text : h.line);
    hints.push([typeof h.where === 'string' ? h.where : '', h.line]);
  }
  const hint = (where, h) => {
    const text = textOf(h);
    if (said.has(text)) return;
    said.add(text);
    hints.push([where, text]);
  };
  (function collect(o, where) {
    if (!o || typeof o !== 'object') return;
    for (const k of ['server', 'baseline', 'readonly'])
      if (o[k] && typeof o[k] === 'object') collect(o[k], k === 'server' ? where : where || k);
    if (Array.isArray(o.hints)) for (const h of o.hints) hint(where, h);
  })(report, '');
  if (comparison) for (const r of report.rounds) for (const s of r.servers || []) {
    if (Array.isArray(s.hints)) for (const h of s.hints) hint(`round ${r.round}, ${s.name}`, h);
    if (s.server && Array.isArray(s.server.hints)) for (const h of s.server.hints) hint(`round ${r.round}, ${s.name}`, h);
  }
  if (hints.length > 0)
    page.append(section('Hints',
      typeof view.hints_note === 'string' ? el('p', { class: 'note' }, view.hints_note) : null,
      el('ul', { class: 'facts', id: 'hints' }, hints.map(([w, h]) => el('li', {}, w ? `${w}: ` : '', h)))));
  // Beside the hints, a machine that was busy while the clients ran: what to trust less of them.
  const machine = (Array.isArray(view.machine) ? view.machine : []).filter((line) => typeof line === 'string');
  if (machine.length > 0)
    page.append(section('Machine', el('ul', { class: 'facts', id: 'machine' }, machine.map((line) => el('li', {}, line)))));

  // ---- one run ----------------------------------------------------------------------------------
  // The fields the view says in words; any other field of the server is shown as it is.
  const KNOWN_SERVER = new Set(['profile', 'kind', 'command', 'end', 'exit_status', 'signal', 'ended_s', 'ended_during_run',
    'after_last_client_s', 'stopped', 'answer_to_term', 'needed_kill', 'went_background', 'failed', 'failure',
    'stderr_tail', 'stdout_tail', 'stderr_path', 'resources', 'hints', 'hint_rules_version', 'resolved', 'served_by',
    'crashes', 'left_running']);
  // The activity in the shape this page draws (what and share each); any other is shown as it is.
  const drawnActivity = (v) => Array.isArray(v) && v.every((x) => x && typeof x.what === 'string' && isNum(x.share));

  function serverEnd(run, v) {
    const s = run.server || {};
    const lines = [];
    if (!run.set_up) lines.push(`not run: ${run.setup_error || 'it was not set up'}`);
    // The text's lines, its failure and why the run was stopped among them.
    for (const line of v.server_end || []) lines.push(line);
    // What other versions of loadrun say of the server, as it is.
    for (const [k, x] of Object.entries(s)) {
      if (KNOWN_SERVER.has(k) || x === null || x === undefined) continue;
      if ((k === 'activity_while_waiting' && drawnActivity(x)) || (k === 'activity' && drawnActivity(s.activity_while_waiting))) continue;
      if (typeof x === 'string' && x.includes('\n')) continue;  // an excerpt: shown below
      lines.push(el('span', {}, el('code', {}, k.replace(/_/g, ' ')), ': ', plain(x)));
    }
    return facts(lines);
  }

  function clientsTable(run, v) {
    const c = v.clients;
    if (!c || !Array.isArray(c.rows) || c.rows.length === 0) return el('p', { class: 'note' }, 'no client ran');
    const rows = c.rows.map((r) => r.map((cell, i) => (i === 1
      ? el('span', { class: cell === 'finished' ? 'pass' : 'fail' }, cell)
      : i === 2 ? el('span', { class: 'wall', 'data-client': r[0] }, cell) : cell)));
    const out = [table(c.head, rows, [0, 1])];
    const several = (run.clients || []).length > 2;
    for (const client of run.clients || []) {
      const who = `${client.program}${several ? ' ' + client.pair : ''}`;
      if (client.diagnosis) out.push(el('p', {}, el('strong', {}, `${who}: `), client.diagnosis));
      if (client.end !== 'finished' && client.stderr) out.push(el('pre', {}, client.stderr));
    }
    for (const note of c.notes || []) out.push(el('p', {}, el('strong', {}, `${note.who}: `), note.text));
    return out;
  }

  function findings(run) {
    const l = run.loadcheck;
    if (!l || typeof l !== 'object') return [];
    const counts = Object.entries(l.finding_counts || {});
    const out = [el('h3', {}, 'What loadcheck found')];
    const sums = [];
    for (const stream of ['store', 'lookup']) if (l[stream]) {
      const s = l[stream];
      const bytes = s.total_bytes !== undefined ? s.total_bytes : s.bytes;
      sums.push(el('li', {}, `${stream}: `, isNum(bytes) ? `${bytes.toLocaleString('en-US')} bytes` : '–',
        s.xxh128 ? el('span', {}, ', XXH3-128 ', el('code', {}, s.xxh128)) : '',
        s.sha256 ? el('span', {}, ', SHA-256 ', el('code', {}, s.sha256)) : ''));
    }
    if (l.cross) sums.push(el('li', {}, `cross-check: ${Object.entries(l.cross).map(([k, v]) => `${k.replace(/_/g, ' ')} ${plain(v)}`).join(', ')}`));
    out.push(el('ul', { class: 'facts' }, sums));
    if (counts.length === 0) out.push(el('p', { class: 'pass' }, '✓ no findings'));
    else {
      out.push(table(['finding', 'count'], counts.map(([k, v]) => [k, String(v)])));
      const list = (l.findings || []).slice(0, 12);
      if (list.length > 0) {
        const keys = [...new Set(list.flatMap((f) => Object.keys(f)))];
        out.push(table(keys, list.map((f) => keys.map((k) => plain(f[k]))), keys.map((_, i) => i)));
      }
    }
    for (const n of l.notes || []) out.push(el('p', { class: 'note' }, textOf(n)));
    return out;
  }

  function excerpts(run) {
    const s = run.server || {};
    const out = [];
    for (const [k, v] of Object.entries(s)) {
      if (typeof v !== 'string' || v === '' || !(k === 'stderr_tail' || v.includes('\n'))) continue;
      out.push(el('h3', {}, k === 'stderr_tail' ? "The server's standard error (the lines that matter)"
        : k === 'stdout_tail' ? 'The end of its standard output' : k.replace(/_/g, ' ')));
      out.push(el('pre', {}, v));
    }
    return out;
  }

  // ---- the profile (--profile) ------------------------------------------------------------------
  // The server's stacks while its clients waited, from the document's server.profile: the top
  // ones in a table and all of them as a flame graph, outermost frames at the top, each frame as
  // wide as the thread time of the stacks through it. The server's own frames are the darker.
  function flameNode(node, parentValue, total) {
    const kids = [...node.children.values()].sort((a, b) => b.value - a.value).filter((c) => c.value / total >= 0.002);
    const percent = (100 * node.value / total).toFixed(1);
    return el('div', { class: 'flame-node', style: `width:${(100 * node.value / parentValue).toFixed(3)}%` },
      el('div', { class: 'flame-frame' + (node.own ? ' own' : ''), title: `${node.name}: ${percent} %` }, node.name),
      kids.length ? el('div', { class: 'flame-kids' }, kids.map((k) => flameNode(k, node.value, total))) : null);
  }
  function profileSection(run, v) {
    const p = run.server && run.server.profile;
    if (!p || typeof p !== 'object') return [];
    const out = [el('h3', {}, "The server's own functions while its clients waited (--profile)")];
    if (p.available !== true) {
      out.push(facts(v.profile));
      return out;
    }
    const stacks = Array.isArray(p.while_waiting) ? p.while_waiting.filter((s) => s && typeof s === 'object') : [];
    // The figures and their words are the text report's.
    out.push(facts(v.profile));
    const root = { name: 'all', own: false, value: 0, children: new Map() };
    for (const s of stacks) {
      const value = (isNum(s.on_cpu_s) ? s.on_cpu_s : 0) + (isNum(s.off_cpu_s) ? s.off_cpu_s : 0);
      if (!(value > 0) || !Array.isArray(s.frames)) continue;
      root.value += value;
      let node = root;
      for (const f of s.frames.slice().reverse()) {
        const name = f && typeof f.function === 'string' ? f.function : '?';
        const own = !!(f && f.own === true);
        const label = own && typeof f.file === 'string' && f.file ? `${name} (${f.file}${isNum(f.line) ? ':' + f.line : ''})` : name;
        if (!node.children.has(label)) node.children.set(label, { name: label, own, value: 0, children: new Map() });
        node = node.children.get(label);
        node.value += value;
      }
    }
    // Beside the graph, who woke the threads of its waits, in the text's words.
    const wakers = Array.isArray(v.profile_wakers) ? v.profile_wakers.filter((w) => w && typeof w.woken === 'string') : [];
    const aside = wakers.length
      ? el('div', { class: 'flame-wakers' }, el('h4', {}, 'Who woke the waiting threads'),
        el('ul', {}, wakers.map((w) => el('li', {}, typeof w.line === 'string' && w.line ? el('div', { class: 'note' }, w.line) : null,
          el('div', {}, w.woken)))))
      : null;
    if (root.value > 0)
      out.push(el('div', { class: 'flame-row' },
        el('div', { class: 'flame', id: 'flame-' + (run.name || 'server'), role: 'img',
          'aria-label': "flame graph of the server's stacks while its clients waited" }, flameNode(root, root.value, root.value)),
        aside));
    else if (aside) out.push(aside);
    return out;
  }

  // What the server's threads did while its clients waited: the shares of the text's lines, a row
  // each, as the view gives them; the runtime's housekeeping apart. The JSON keeps every share.
  function activitySection(v) {
    const rows = v.activity_rows || {};
    const own = Array.isArray(rows.own) ? rows.own : [];
    const apart = Array.isArray(rows.housekeeping) ? rows.housekeeping : [];
    const head = ['activity', 'share of the thread-samples'];
    const out = [];
    if (own.length > 0)
      out.push(el('h3', {}, 'What its threads did while its clients waited'),
        el('div', { 'data-activity': 'own' }, table(head, own, [0])));
    if (apart.length > 0)
      out.push(el('p', {}, "Apart, the runtime's housekeeping: threads that wait so while no client waits too"),
        el('div', { 'data-activity': 'housekeeping' }, table(head, apart, [0])));
    return out;
  }

  function runSection(title, run, v) {
    return el('section', { class: 'run', 'data-run': title },
      el('h2', {}, `${title}: `, el('code', {}, run.label || '')),
      el('h3', {}, "The server's end"), serverEnd(run, v),
      el('h3', {}, 'Clients'), clientsTable(run, v),
      el('h3', {}, 'The server'),
      (v.resources || []).length > 0 ? facts(v.resources) : el('p', { class: 'note' }, 'the server was not measured'),
      (v.activity || []).length > 0 ? el('div', { class: 'activity' }, facts(v.activity)) : null,
      activitySection(v), profileSection(run, v),
      findings(run), excerpts(run));
  }

  // ---- charts -----------------------------------------------------------------------------------
  const charts = el('div', { class: 'charts' });
  function chart(id, title, xTitle, yTitle, datasets, options) {
    const points = datasets.reduce((n, d) => n + d.data.length, 0);
    const figure = el('figure', { class: 'chart', 'data-chart': id, 'data-points': String(points) }, el('figcaption', {}, title));
    charts.append(figure);
    if (points === 0) { figure.append(el('p', { class: 'note' }, 'nothing to draw: no samples')); return; }
    const canvas = el('canvas', { role: 'img', 'aria-label': title });
    figure.append(el('div', { class: 'canvas-box' }, canvas));
    const o = options || {};
    const f = chartFormat(id);
    const value = (y) => `${y.toFixed(f.decimals)}${f.unit ? ' ' + f.unit : ''}`;
    new Chart(canvas, {
      type: o.type || 'line',
      data: { labels: o.labels, datasets },
      options: {
        animation: false, responsive: true, maintainAspectRatio: false, normalized: true,
        interaction: { mode: o.type === 'scatter' || o.type === 'bar' ? 'point' : 'nearest', intersect: o.type === 'bar' },
        elements: { point: { radius: o.type === 'scatter' ? 4 : 0, hitRadius: 6 }, line: { borderWidth: 1.8 } },
        plugins: {
          legend: { position: 'bottom', labels: { boxWidth: 18, font: { size: 11 } } },
          tooltip: { callbacks: { label: (ctx) => `${ctx.dataset.label}: ${value(ctx.parsed.y)}` + (o.type === 'bar' ? '' : ` at ${o.xLabel ? o.xLabel(ctx.parsed.x) : ctx.parsed.x.toFixed(2) + ' s'}`) } },
        },
        scales: {
          x: Object.assign(o.type === 'bar' ? { stacked: true } : { type: 'linear', title: { display: true, text: xTitle } }, o.x || {}),
          y: Object.assign({ beginAtZero: true, title: { display: true, text: yTitle } }, o.y || {}),
        },
      },
    });
  }
  const dash = (stream) => (stream === 'lookup' ? [6, 3] : []);
  function series(label, colour, stream, data) {
    return { label, data, borderColor: colour, backgroundColor: colour, borderDash: dash(stream), fill: false, showLine: true };
  }
  const asPoints = (pairs) => (Array.isArray(pairs) ? pairs.filter((p) => Array.isArray(p)).map(([x, y]) => ({ x, y })) : []);
  // The runs to draw: [{who, serverIndex, run, view}].
  function drawCurves(runs, several) {
    const progress = [], unread = [], cores = [], memory = [], threads = [];
    for (const { who, serverIndex, run, view: v } of runs) {
      const colour = colourOf(serverIndex);
      const many = (run.clients || []).length > 2;
      const unreadMb = (v && v.clients && v.clients.unread_mb) || [];
      (run.clients || []).forEach((c, i) => {
        const name = `${c.program}${many ? ' ' + c.pair : ''} (${who})`;
        progress.push(series(name, colour, c.stream, asPoints(c.percent)));
        unread.push(series(name, colour, c.stream, asPoints(unreadMb[i])));
      });
      const samples = (run.server && run.server.resources && run.server.resources.samples) || [];
      const live = samples.filter((s) => s.processes !== 0);  // after the server has gone they say nothing of it
      cores.push(series(who, colour, 'store', live.filter((s) => isNum(s.cores)).map((s) => ({ x: s.t_s, y: s.cores }))));
      memory.push(series(who, colour, 'store', live.filter((s) => isNum(s.rss_mib)).map((s) => ({ x: s.t_s, y: s.rss_mib }))));
      threads.push(series(`threads (${who})`, colour, 'store', live.map((s) => ({ x: s.t_s, y: s.threads }))));
      threads.push(series(`processes (${who})`, colour, 'lookup', live.map((s) => ({ x: s.t_s, y: s.processes }))));
    }
    const lead = several ? ', every server overlaid' : '';
    chart('progress', `Percent of the run over time${lead} (store solid, lookup dashed)`, 'seconds since the client started', 'percent of the run', progress, { y: { max: 100 } });
    chart('unread', "Bytes unread at the server's end of each connection, the most in each second", "seconds since the run's start", 'MB unread', unread);
    chart('cores', "The server's CPU: cores busy between samples", "seconds since the run's start", 'cores busy', cores);
    chart('memory', "The server's resident memory (whole process tree)", "seconds since the run's start", 'MiB resident', memory);
    chart('threads', "The server's threads and processes", "seconds since the run's start", 'count', threads, { y: { ticks: { precision: 0 } } });
  }
  // What the server's threads did while its clients waited: a stacked bar per server and round.
  function drawActivity() {
    const bars = view.activity_bars;
    if (!bars || !Array.isArray(bars.runs) || bars.runs.length === 0) return;
    const datasets = (bars.activities || []).map((a, i) => ({
      label: a.label, data: a.percent, backgroundColor: palette[i % palette.length], borderColor: '#ffffff', borderWidth: 1,
    }));
    chart('activity', "What the server's threads did while its clients waited", '', 'percent of thread-samples', datasets,
      { type: 'bar', labels: bars.runs, y: { stacked: true, max: 100 } });
  }

  // ---- a single run -------------------------------------------------------------------------------
  if (!comparison) {
    const main = single.length > 0 ? single[0].view : {};
    if (Array.isArray(main.against_baseline) && main.against_baseline.length > 0) {
      const parts = [];
      for (const a of main.against_baseline) {
        parts.push(el('h3', {}, `${a.who} against the baseline`));
        parts.push(table(a.rows[0], a.rows.slice(1)));
        if (a.steps) parts.push(el('p', {}, `slowest steps against the baseline: ${a.steps}`));
      }
      page.append(section('Against the baseline (loadcheck)', parts));
    }
    // A flood's sentence and the rate each server took, the text's own lines.
    if (Array.isArray(view.flood) && view.flood.length > 0)
      page.append(el('section', { id: 'flood' }, el('h2', {}, 'Flood'), facts(view.flood)));
    for (const { title, run, view: v } of single) page.append(runSection(title, run, v));
    page.append(section('Over time', charts));
    drawCurves(single.map((r, i) => ({ who: r.title, serverIndex: i, run: r.run, view: r.view })), single.length > 1);
    drawActivity();
  }

  // ---- rounds and comparisons ------------------------------------------------------------------
  if (comparison) {
    const summary = report.summary || [];
    for (const t of view.tables || []) {
      const rows = (t.rows || []).map((r, i) => r.map((cell, c) => (c === 0
        ? el('span', { title: (t.labels || [])[i] || '' }, cell) : ranged(cell))));
      page.append(section(t.title, table(t.head, rows)));
    }
    // Every round as it ran.
    const orderKnown = view.order_known !== false;
    const rows = [];
    report.rounds.forEach((round, r) => (round.servers || []).forEach((run, s) => {
      const cells = viewOf(r, s).round || {};
      const row = [String(round.round), run.name, el('span', { class: cells.passed ? 'pass' : 'fail' }, cells.clients || '–'),
        cells.store_wall, cells.lookup_wall, cells.cores, cells.peak];
      if (orderKnown) row.push((round.order || []).join(' → '));
      rows.push(row);
    }));
    const head = ['round', 'server', 'clients', 'storeload wall', 'fetchload wall', 'cores busy', 'peak resident'];
    if (orderKnown) head.push('order run');
    page.append(section('Every round', table(head, rows, orderKnown ? [1, 2, 7] : [1, 2])));
    report.rounds.forEach((round, r) => (round.servers || []).forEach((run, s) => {
      const v = viewOf(r, s);
      const problems = [];
      for (const c of run.clients || []) if (c.diagnosis) problems.push(`${c.program}: ${c.diagnosis}`);
      if (run.server && run.server.failed) problems.push(`the server failed: ${run.server.failure}`);
      if (problems.length > 0 || (run.server && run.server.stderr_tail && !(run.clients || []).every((c) => c.end === 'finished')))
        page.append(el('section', { class: 'run' }, el('h3', {}, `round ${round.round}, ${run.name}: `, el('code', {}, run.label || '')),
          facts(problems), findings(run), excerpts(run)));
      if ((v.activity || []).length > 0)
        page.append(el('section', { class: 'run activity' }, el('h3', {}, `round ${round.round}, ${run.name}: its threads`), facts(v.activity)));
    }));
    page.append(section('Over time', charts));
    // The wall time of every round, per server and stream: only where there are rounds to compare.
    if (view.per_round_charts !== false) {
      const walls = [];
      summary.forEach((s, i) => {
        for (const stream of ['store', 'lookup']) {
          const data = [];
          for (const round of report.rounds) {
            const run = (round.servers || []).find((x) => x.name === s.name);
            for (const c of (run && run.clients) || []) if (c.stream === stream && c.end === 'finished') data.push({ x: round.round, y: c.wall_s });
          }
          walls.push(Object.assign(series(`${stream === 'store' ? 'storeload' : 'fetchload'} (${s.name})`, colourOf(i), stream, data),
            { showLine: false, pointStyle: stream === 'store' ? 'circle' : 'triangle' }));
        }
      });
      chart('rounds', 'Wall time of the clients in every round', 'round', 'seconds', walls,
        { type: 'scatter', x: { offset: true, ticks: { stepSize: 1, precision: 0 } }, xLabel: (x) => `round ${x}` });
    }
    const runs = [];
    report.rounds.forEach((round, r) => (round.servers || []).forEach((run, i) => {
      runs.push({ who: report.rounds.length > 1 ? `${run.name}, round ${round.round}` : run.name, serverIndex: i, run, view: viewOf(r, i) });
    }));
    drawCurves(runs, true);
    drawActivity();
  }
  document.documentElement.setAttribute('data-rendered', 'yes');
})();
