// The HTML report: draws the JSON report embedded in the page, as --json writes it, and nothing
// else. Every figure shown is one of the document's; this script only formats and draws them.
// Fields it does not know (other loadrun versions add some) are shown as they are, and fields
// that are absent are left out.
(function () {
  'use strict';
  const report = JSON.parse(document.getElementById('loadrun-report').textContent);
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
  const has = (o, k) => o && typeof o === 'object' && o[k] !== undefined && o[k] !== null;
  // A figure with its unit; the exact value of the document stays in data-value and the tooltip.
  function fig(v, digits, unit) {
    if (!isNum(v)) return el('span', { class: 'note' }, '–');
    const u = unit ? ' ' + unit : '';
    // Counts of bytes, records and keys read better in groups of three digits.
    const shown = digits === 0 && Math.abs(v) >= 10000 ? v.toLocaleString('en-US') : v.toFixed(digits);
    return el('span', { 'data-value': String(v), title: String(v) + u }, shown + u);
  }
  function range(r, digits, unit) {
    if (!r || !isNum(r.median)) return el('span', { class: 'note' }, '–');
    return el('span', { 'data-value': String(r.median), title: `median ${r.median}, ${r.rounds || '?'} rounds` },
      `${r.median.toFixed(digits)}${unit ? ' ' + unit : ''} [${r.min.toFixed(digits)}, ${r.max.toFixed(digits)}]`);
  }
  // Memory in MiB, whichever unit the document gives it in.
  function mib(o, base) {
    if (!o) return undefined;
    for (const k of [base + '_mib', base + '_mb']) if (isNum(o[k])) return o[k];
    if (isNum(o[base + '_kb'])) return o[base + '_kb'] / 1024;
    return undefined;
  }
  function table(head, rows, textColumns) {
    const text = new Set(textColumns || [0]);
    return el('div', { class: 'table-box' }, el('table', {},
      el('thead', {}, el('tr', {}, head.map((h, i) => el('th', { class: text.has(i) ? 'text' : null }, h)))),
      el('tbody', {}, rows.map((r) => el('tr', {}, r.map((c, i) => el('td', { class: text.has(i) ? 'text' : null }, c)))))));
  }
  function section(title, ...content) { return el('section', {}, el('h2', {}, title), ...content); }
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
  const secondsOf = (v) => (isNum(v) ? v.toFixed(2) + ' s' : '–');

  // ---- the shape of the document --------------------------------------------------------------
  const comparison = Array.isArray(report.rounds);
  // A server's command in the summary: "command" since version 2; version 1 had it in "label".
  const commandOf = (s) => (report.version >= 2 ? s.command : s.label);
  const single = [];  // the runs of a single run: the server, the baseline, a flood's ceiling
  if (!comparison) {
    single.push({ title: report.name === 'loadcheck' ? 'loadcheck' : 'server', run: report });
    if (report.baseline) single.push({ title: 'baseline', run: report.baseline });
    if (report.readonly) single.push({ title: 'read-only ceiling', run: report.readonly });
  }
  const serverNames = comparison ? (report.summary || []).map((s) => s.name) : single.map((r) => r.title);
  const palette = ['#0a66c2', '#d1242f', '#1a7f37', '#8250df', '#bf8700', '#1b7c83', '#cf222e', '#6e7781'];
  const colourOf = (serverIndex) => palette[serverIndex % palette.length];

  // ---- the verdict ----------------------------------------------------------------------------
  const status = report.status;
  const verdictClass = status === 0 ? 'ok' : status === 3 ? 'warn' : 'bad';
  page.append(el('h1', {}, comparison ? 'loadrun comparison' : 'loadrun report'));
  page.append(el('p', { class: 'sub' }, comparison
    ? `${report.rounds.length} round${report.rounds.length === 1 ? '' : 's'}` +
      (report.warmup ? ` after ${report.warmup} warm-up round${report.warmup === 1 ? '' : 's'}` : '') +
      `, ${serverNames.length} server${serverNames.length === 1 ? '' : 's'}: ` +
      (report.summary || []).map((s) => (s.name === commandOf(s) ? s.name : `${s.name} (${commandOf(s)})`)).join(', ')
    : single.map((r) => `${r.title}: ${r.run.label}`).join('; ')));
  page.append(el('div', { id: 'verdict', class: 'verdict ' + verdictClass, 'data-status': String(status) },
    el('span', { class: 'status' }, `status ${status}`), report.result || ''));

  // The grading table first: a row per server, its cells as the text report has them.
  const grading = report.grading_table;
  if (grading && Array.isArray(grading.columns) && Array.isArray(grading.rows) && grading.rows.length > 0) {
    const statusOf = (row) => Number(row[1]);
    page.append(section('Grading: each server by itself',
      el('p', { class: 'note' }, 'status 0 passed, 1 its run failed, 2 not set up, 3 a check did not hold; ratios to loadcheck'),
      el('div', { id: 'grading' }, table(grading.columns, grading.rows.map((row) => row.map((cell, i) =>
        i === 1 ? el('span', { class: statusOf(row) === 0 ? 'pass' : 'fail', 'data-status': cell }, cell)
          : String(cell).startsWith('✓') ? el('span', { class: 'pass' }, cell)
            : String(cell).startsWith('✗') ? el('span', { class: 'fail' }, cell) : cell)),
      [0, 2, 3, grading.columns.length - 1]))));
  }

  if (Array.isArray(report.checks) && report.checks.length > 0) {
    const held = report.checks.filter((c) => c.passed).length;
    page.append(section(`Checks: ${held} of ${report.checks.length} held`,
      table(['', 'check', 'value'], report.checks.map((c) => [
        el('span', { class: c.passed ? 'pass' : 'fail' }, c.passed ? '✓' : '✗'),
        el('code', {}, c.check), isNum(c.value) ? el('span', { 'data-value': String(c.value) }, String(+c.value.toPrecision(6)))
          : el('span', { class: 'note' }, 'not measured')]), [0, 1])));
  }

  // Hints, wherever the document has them: each run's beside its server, else the document's own
  // (a report from before every run carried its hints). The same text is said once.
  const hints = [];
  const said = new Set();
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
    page.append(section('Hints', el('ul', { class: 'facts' }, hints.map(([w, h]) => el('li', {}, w ? `${w}: ` : '', h)))));

  // ---- one run ----------------------------------------------------------------------------------
  const KNOWN_SERVER = new Set(['profile', 'kind', 'command', 'end', 'exit_status', 'signal', 'ended_s', 'ended_during_run',
    'after_last_client_s', 'stopped', 'answer_to_term', 'needed_kill', 'went_background', 'failed', 'failure',
    'stderr_tail', 'stderr_path', 'resources', 'hints', 'hint_rules_version']);
  // The activity in the shape this page draws (what and share each); any other is shown as it is.
  const drawnActivity = (v) => Array.isArray(v) && v.every((x) => x && typeof x.what === 'string' && isNum(x.share));

  function serverEnd(run) {
    const s = run.server || {};
    const facts = [];
    if (!run.set_up) facts.push(`not run: ${run.setup_error || 'it was not set up'}`);
    if (s.kind === 'external') facts.push('already running; loadrun neither started nor stopped it');
    else if (run.set_up) {
      if (s.went_background) facts.push('its first process exited and it went on in the background');
      if (s.answer_to_term) facts.push(`loadrun sent it SIGTERM, and it ${s.answer_to_term}`);
      else if (s.end === 'exited') facts.push(`exited with status ${s.exit_status}` + (isNum(s.ended_s) ? ` ${s.ended_s.toFixed(1)} s after its start` : ''));
      else if (s.end === 'killed') facts.push(`was killed by signal ${s.signal}` + (isNum(s.ended_s) ? ` ${s.ended_s.toFixed(1)} s after its start` : ''));
      else facts.push(`end: ${s.end}`);
      if (s.ended_during_run) facts.push('it ended while clients were still running');
      else if (isNum(s.after_last_client_s)) facts.push(`by itself ${s.after_last_client_s.toFixed(1)} s after the last client`);
      if (s.needed_kill) facts.push('it needed SIGKILL');
    }
    if (s.failed) facts.push(el('span', { class: 'fail' }, `the server failed: ${s.failure}`));
    if (run.stopped && run.stop_reason) facts.push(`the run was stopped by ${run.stop_reason}`);
    if (s.stderr_path) facts.push(el('span', {}, 'all of its standard error: ', el('code', {}, s.stderr_path)));
    // What other versions of loadrun say of the server, as it is.
    for (const [k, v] of Object.entries(s)) {
      if (KNOWN_SERVER.has(k) || v === null || v === undefined) continue;
      if ((k === 'activity_while_waiting' && drawnActivity(v)) || (k === 'activity' && drawnActivity(s.activity_while_waiting))) continue;
      if (typeof v === 'string' && v.includes('\n')) continue;  // an excerpt: shown below
      facts.push(el('span', {}, el('code', {}, k.replace(/_/g, ' ')), ': ', plain(v)));
    }
    return el('ul', { class: 'facts' }, facts.map((f) => el('li', {}, f)));
  }

  function clientsTable(run) {
    const clients = run.clients || [];
    if (clients.length === 0) return el('p', { class: 'note' }, 'no client ran');
    const several = clients.length > 2;
    const flood = clients.some((c) => c.flood);
    const head = ['client', 'end', 'wall', 'CPU user', 'CPU sys', 'peak resident', 'failed connects',
      'connected', '50 % at', 'finished', 'waited on the server', 'unread at most', 'unread mean'];
    const atEnd = clients.some((c) => isNum(c.unread_at_end_bytes));
    if (atEnd) head.push('unread at its end');
    if (flood) head.push('flood rate');
    const rows = clients.map((c) => {
      const row = [several ? `${c.program} ${c.pair}` : c.program,
        el('span', { class: c.end === 'finished' ? 'pass' : 'fail' }, c.end),
        el('span', { class: 'wall', 'data-client': c.program + (several ? ' ' + c.pair : '') }, fig(c.wall_s, 2, 's')),
        fig(c.user_s, 2, 's'), fig(c.sys_s, 2, 's'), fig(mib(c, 'max_rss'), 1, 'MiB'), fig(c.connect_failures, 0, ''),
        fig(c.connect_s, 3, 's'), fig(c.half_s, 2, 's'), fig(c.finish_s, 2, 's'),
        c.samples > 0 ? el('span', { title: `blocked in a write in ${c.waited_samples} of ${c.samples} samples` },
          fig(c.waited_s, 1, 's'), isNum(c.waited_s) && isNum(c.wall_s) && c.wall_s > 0 ? ` (${(100 * c.waited_s / c.wall_s).toFixed(0)} %)` : '')
          : el('span', { class: 'note' }, 'not sampled'),
        fig(isNum(c.unread_max_bytes) ? c.unread_max_bytes / 1024 : undefined, 1, 'KiB'),
        fig(isNum(c.unread_mean_bytes) ? c.unread_mean_bytes / 1024 : undefined, 1, 'KiB')];
      if (atEnd) row.push(fig(isNum(c.unread_at_end_bytes) ? c.unread_at_end_bytes / 1024 : undefined, 1, 'KiB'));
      if (flood) row.push(c.flood ? fig(c.flood.mb_per_s, 0, 'MB/s') : '–');
      return row;
    });
    const out = [table(head, rows, [0, 1])];
    for (const c of clients) {
      if (c.diagnosis) out.push(el('p', {}, el('strong', {}, `${c.program}${several ? ' ' + c.pair : ''}: `), c.diagnosis));
      if (c.end !== 'finished' && c.stderr) out.push(el('pre', {}, c.stderr));
    }
    return out;
  }

  function resourcesTable(run) {
    const r = run.server && run.server.resources;
    if (!r) return el('p', { class: 'note' }, 'the server was not measured');
    return table(['CPU user', 'CPU sys', 'CPU per GB received', 'cores busy on average', 'peak resident',
      'threads at most', 'processes at most', 'samples'],
    [[fig(r.user_s, 2, 's'), fig(r.sys_s, 2, 's'), fig(r.cpu_s_per_gb, 2, 's'), fig(r.cores, 2, ''),
      fig(mib(r, 'max_rss'), 1, 'MiB'), fig(r.max_threads, 0, ''), fig(r.max_processes, 0, ''),
      String((r.samples || []).length)]], []);
  }

  function findings(run) {
    const l = run.loadcheck;
    if (!l || typeof l !== 'object') return [];
    const counts = Object.entries(l.finding_counts || {});
    const out = [el('h3', {}, 'What loadcheck found')];
    const sums = [];
    for (const stream of ['store', 'lookup']) if (l[stream]) {
      const s = l[stream];
      sums.push(el('li', {}, `${stream}: `, fig(s.total_bytes !== undefined ? s.total_bytes : s.bytes, 0, 'bytes'),
        s.xxh128 ? el('span', {}, ', XXH3-128 ', el('code', {}, s.xxh128)) : '',
        s.sha256 ? el('span', {}, ', SHA-256 ', el('code', {}, s.sha256)) : ''));
    }
    if (l.cross) sums.push(el('li', {}, `cross-check: ${Object.entries(l.cross).map(([k, v]) => `${k.replace(/_/g, ' ')} ${plain(v)}`).join(', ')}`));
    out.push(el('ul', { class: 'facts' }, sums));
    if (counts.length === 0) out.push(el('p', { class: 'pass' }, '✓ no findings'));
    else {
      out.push(table(['finding', 'count'], counts.map(([k, v]) => [k, fig(v, 0, '')])));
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
      out.push(el('h3', {}, k === 'stderr_tail' ? "The server's standard error (the lines that matter)" : k.replace(/_/g, ' ')));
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
  function profileSection(run) {
    const p = run.server && run.server.profile;
    if (!p || typeof p !== 'object') return [];
    const out = [el('h3', {}, "The server's own functions while its clients waited (--profile)")];
    if (p.available !== true) {
      out.push(el('p', { class: 'note' }, `none taken: ${typeof p.reason === 'string' ? p.reason : 'no reason given'}`));
      return out;
    }
    const stacks = Array.isArray(p.while_waiting) ? p.while_waiting.filter((s) => s && typeof s === 'object') : [];
    out.push(el('p', { class: 'note' }, `perf, ${isNum(p.samples) ? p.samples.toLocaleString('en-US') : '–'} stacks over `,
      fig(p.recorded_s, 1, 's'), ' recorded; thread time busy ', fig(p.busy_s, 1, 's'), ', idle beside ', fig(p.idle_s, 1, 's')));
    out.push(table(['share', 'on a processor', 'off one', 'where'], stacks.slice(0, 8).map((s) =>
      [fig(isNum(s.share) ? 100 * s.share : undefined, 0, '%'), fig(s.on_cpu_s, 2, 's'), fig(s.off_cpu_s, 2, 's'),
        typeof s.text === 'string' ? s.text : '']), [3]));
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
    if (root.value > 0)
      out.push(el('div', { class: 'flame', id: 'flame-' + (run.name || 'server'), role: 'img',
        'aria-label': "flame graph of the server's stacks while its clients waited" }, flameNode(root, root.value, root.value)));
    return out;
  }

  // What the server's threads did while its clients waited: the largest shares, and every call a
  // user looks for by name once it is 1 % of the busy thread-samples; none that would read 0 %.
  // The runtime's housekeeping apart. The JSON keeps every share.
  const NAMED_CALLS = new Set(['fsync', 'fdatasync', 'write', 'writev', 'pwrite64', 'futex', 'nanosleep',
    'clock_nanosleep', 'epoll_wait', 'epoll_pwait', 'epoll_pwait2']);
  const SLEEP_CALLS = new Set(['nanosleep', 'clock_nanosleep', 'pause']);
  function activityLabel(s) {
    let label = s.what;
    if (s.what === 'disk') label = 'waiting on the disk (state D)';
    else if (s.what === 'page_fault') label = 'blocked outside a system call';
    else if (s.what === 'parked') label = 'parked while a connection was full';
    else if (SLEEP_CALLS.has(s.what)) label = `asleep in ${s.what}`;
    else if (s.what === 'futex' && s.contended) label = 'futex on a contended word (a lock, an estimate)';
    return s.on ? `${label} on the ${s.on}` : label;
  }
  const shareText = (share) => (share >= 0.005 ? `${(100 * share).toFixed(0)} %` : `${(100 * share).toFixed(1)} %`);
  function activityRows(list, housekeeping, busy) {
    const rows = [];
    let rest = 0;
    for (const s of list) {
      if (!!s.housekeeping !== housekeeping || !isNum(s.share)) continue;
      const named = NAMED_CALLS.has(s.what) && busy > 0 && s.share >= 0.01 * busy;
      if ((rows.length >= 6 && !named) || s.share < 0.0005) { rest += s.share; continue; }
      rows.push([activityLabel(s), el('span', { 'data-share': String(s.share) }, shareText(s.share))]);
    }
    if (rest >= 0.005) rows.push(['other', shareText(rest)]);
    return rows;
  }
  function activitySection(run) {
    const s = run.server || {};
    const list = drawnActivity(s.activity_while_waiting) ? s.activity_while_waiting : [];
    const a = s.activity || {};
    if (list.length === 0) return [];
    const busy = list.reduce((n, x) => n + (x.what !== 'idle' && !x.housekeeping && isNum(x.share) ? x.share : 0), 0);
    const out = [el('h3', {}, `What its threads did while its clients waited (${a.waiting_samples || 0} samples)`)];
    const own = activityRows(list, false, busy);
    if (own.length > 0) out.push(table(['activity', 'share of the thread-samples'], own, [0]));
    const apart = activityRows(list, true, busy);
    if (apart.length > 0) {
      out.push(el('p', {}, `Apart, the runtime's housekeeping: threads that wait so while no client waits too (${a.quiet_samples || 0} samples then)`));
      out.push(table(['activity', 'share of the thread-samples'], apart, [0]));
    }
    const calls = a.system_calls;
    if (calls && isNum(calls.read_calls_per_mb))
      out.push(el('p', {}, `system calls: ${calls.read_calls} reads (${calls.read_calls_per_mb.toFixed(1)} per MB received, ` +
        `${isNum(calls.bytes_per_read) ? calls.bytes_per_read.toFixed(0) : '–'} bytes a read), ${calls.write_calls} writes ` +
        `(${calls.write_calls_per_mb.toFixed(1)} per MB received)`));
    return out;
  }

  function runSection(title, run) {
    return el('section', { class: 'run', 'data-run': title },
      el('h2', {}, `${title}: `, el('code', {}, run.label || '')),
      el('h3', {}, "The server's end"), serverEnd(run),
      el('h3', {}, 'Clients'), clientsTable(run),
      el('h3', {}, 'The server'), resourcesTable(run), activitySection(run), profileSection(run),
      findings(run), excerpts(run));
  }

  // ---- charts -----------------------------------------------------------------------------------
  const charts = el('div', { class: 'charts' });
  function chart(id, title, xTitle, yTitle, unit, datasets, options) {
    const points = datasets.reduce((n, d) => n + d.data.length, 0);
    const figure = el('figure', { class: 'chart', 'data-chart': id, 'data-points': String(points) }, el('figcaption', {}, title));
    charts.append(figure);
    if (points === 0) { figure.append(el('p', { class: 'note' }, 'nothing to draw: no samples')); return; }
    const canvas = el('canvas', { role: 'img', 'aria-label': title });
    figure.append(el('div', { class: 'canvas-box' }, canvas));
    const o = options || {};
    new Chart(canvas, {
      type: o.type || 'line',
      data: { datasets },
      options: {
        animation: false, responsive: true, maintainAspectRatio: false, normalized: true,
        interaction: { mode: o.type === 'scatter' ? 'point' : 'nearest', intersect: false },
        elements: { point: { radius: o.type === 'scatter' ? 4 : 0, hitRadius: 6 }, line: { borderWidth: 1.8 } },
        plugins: {
          legend: { position: 'bottom', labels: { boxWidth: 18, font: { size: 11 } } },
          tooltip: { callbacks: { label: (ctx) => `${ctx.dataset.label}: ${+ctx.parsed.y.toPrecision(5)}${unit ? ' ' + unit : ''} at ${o.xLabel ? o.xLabel(ctx.parsed.x) : ctx.parsed.x.toFixed(2) + ' s'}` } },
        },
        scales: {
          x: Object.assign({ type: 'linear', title: { display: true, text: xTitle } }, o.x || {}),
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
  // The runs to draw: [{who, serverIndex, run}].
  function drawCurves(runs, several) {
    const progress = [], unread = [], cores = [], memory = [], threads = [];
    for (const { who, serverIndex, run } of runs) {
      const colour = colourOf(serverIndex);
      const many = (run.clients || []).length > 2;
      for (const c of run.clients || []) {
        const name = `${c.program}${many ? ' ' + c.pair : ''} (${who})`;
        progress.push(series(name, colour, c.stream, asPoints(c.percent)));
        unread.push(series(name, colour, c.stream, asPoints(c.unread).map((p) => ({ x: p.x, y: p.y / 1024 }))));
      }
      const samples = (run.server && run.server.resources && run.server.resources.samples) || [];
      const live = samples.filter((s) => s.processes !== 0);  // after the server has gone they say nothing of it
      cores.push(series(who, colour, 'store', live.filter((s) => isNum(s.cores)).map((s) => ({ x: s.t_s, y: s.cores }))));
      memory.push(series(who, colour, 'store', live.map((s) => ({ x: s.t_s, y: mib(s, 'rss') })).filter((p) => isNum(p.y))));
      threads.push(series(`threads (${who})`, colour, 'store', live.map((s) => ({ x: s.t_s, y: s.threads }))));
      threads.push(series(`processes (${who})`, colour, 'lookup', live.map((s) => ({ x: s.t_s, y: s.processes }))));
    }
    const lead = several ? ', every server overlaid' : '';
    chart('progress', `Percent of the run over time${lead} (store solid, lookup dashed)`, 'seconds since the client started', 'percent of the run', '%', progress, { y: { max: 100 } });
    chart('unread', "Bytes unread at the server's end of each connection", "seconds since the run's start", 'KiB unread', 'KiB', unread);
    chart('cores', "The server's CPU: cores busy between samples", "seconds since the run's start", 'cores busy', 'cores', cores);
    chart('memory', "The server's resident memory (whole process tree)", "seconds since the run's start", 'MiB resident', 'MiB', memory);
    chart('threads', "The server's threads and processes", "seconds since the run's start", 'count', '', threads, { y: { ticks: { precision: 0 } } });
  }

  // ---- a single run -------------------------------------------------------------------------------
  if (!comparison) {
    if (Array.isArray(report.comparison) && report.comparison.length > 0 && report.baseline) {
      const rows = report.comparison.map((row) => {
        const mine = (report.clients || []).find((c) => c.program === row.program && c.pair === row.pair) || {};
        const theirs = (report.baseline.clients || []).find((c) => c.program === row.program && c.pair === row.pair) || {};
        return [`${row.program}${report.comparison.length > 2 ? ' ' + row.pair : ''}`, fig(mine.wall_s, 2, 's'), fig(theirs.wall_s, 2, 's'),
          fig(row.wall_ratio, 3, ''), fig(row.extra_s, 2, 's'),
          (row.slowest_steps || []).map((s) => `to ${s.percent} % ${secondsOf(s.seconds)} (baseline ${secondsOf(s.baseline_seconds)})`).join(', ')];
      });
      page.append(section('Against the baseline (loadcheck)',
        table(['client', 'wall', 'baseline wall', 'ratio', 'extra', 'slowest steps against the baseline'], rows, [0, 5])));
    }
    if (report.flood && report.readonly) {
      const rows = ['store', 'lookup'].map((stream) => [stream].concat(single.map((r) => (r.run.flood && r.run.flood[stream])
        ? fig(r.run.flood[stream].mb_per_s, 0, 'MB/s') : '–')));
      page.append(section('Flood: MB/s each server took', table(['stream'].concat(single.map((r) => r.title)), rows)));
    }
    for (const { title, run } of single) page.append(runSection(title, run));
    page.append(section('Over time', charts));
    drawCurves(single.map((r, i) => ({ who: r.title, serverIndex: i, run: r.run })), single.length > 1);
  }

  // ---- rounds and comparisons ------------------------------------------------------------------
  if (comparison) {
    const summary = report.summary || [];
    // Columns that no server has a figure for are left out.
    const any = (stream, key) => summary.some((s) => s[stream] && s[stream][key]);
    for (const stream of ['store', 'lookup']) {
      const program = stream === 'store' ? 'storeload' : 'fetchload';
      const rate = any(stream, 'mb_per_s'), baseline = any(stream, 'baseline_ratio');
      const rows = summary.map((s, i) => {
        const st = s[stream] || {};
        const ratio = st.ratio;
        return [el('span', { title: commandOf(s) }, s.name), fig(st.wall_s ? st.wall_s.rounds : 0, 0, ''), range(st.wall_s, 2, 's'),
          range(st.half_s, 2, 's'), range(st.cpu_s, 2, 's'), range(st.waited_s, 2, 's'),
          range(isNum(st.unread_max_bytes && st.unread_max_bytes.median) ? { median: st.unread_max_bytes.median / 1024, min: st.unread_max_bytes.min / 1024, max: st.unread_max_bytes.max / 1024, rounds: st.unread_max_bytes.rounds } : null, 1, 'KiB'),
          rate ? range(st.mb_per_s, 0, 'MB/s') : null,
          i === 0 ? '1' : ratio ? el('span', {}, range(ratio, 3, ''), ratio.within_noise ? ' within the noise' : '') : '–',
          baseline ? range(st.baseline_ratio, 3, '') : null].filter((c) => c !== null);
      });
      const head = ['server', 'rounds', 'wall', 'to 50 %', 'CPU user+sys', 'waited on the server', 'unread at most',
        rate ? 'MB/s (slowest sender)' : null, `ratio to ${summary.length ? summary[0].name : ''}`,
        baseline ? 'ratio to the baseline' : null].filter((c) => c !== null);
      page.append(section(`${stream} (${program}): median [min, max] over the rounds`, table(head, rows)));
    }
    page.append(section("The servers' own figures: median [min, max] over the rounds",
      table(['server', 'CPU user+sys', 'CPU per GB', 'peak resident', 'threads at most', 'cores busy'],
        summary.map((s) => {
          const r = s.server || {};
          const rss = r.max_rss_mib || r.max_rss_mb;
          return [el('span', { title: commandOf(s) }, s.name), range(r.cpu_s, 2, 's'), range(r.cpu_s_per_gb, 2, 's'), range(rss, 1, 'MiB'),
            range(r.max_threads, 0, ''), range(r.cores, 2, '')];
        }))));
    // Every round as it ran.
    const rows = [];
    for (const round of report.rounds) for (const run of round.servers || []) {
      const wall = (stream) => (run.clients || []).filter((c) => c.stream === stream).map((c) => fig(c.wall_s, 2, 's'));
      const ok = run.set_up && (run.clients || []).length > 0 && run.clients.every((c) => c.end === 'finished');
      rows.push([String(round.round), run.name, el('span', { class: ok ? 'pass' : 'fail' }, ok ? 'finished'
        : run.set_up ? (run.clients || []).filter((c) => c.end !== 'finished').map((c) => `${c.program} ${c.end}`).join(', ') : `not run: ${run.setup_error || ''}`),
        wall('store'), wall('lookup'), run.server && run.server.resources ? fig(run.server.resources.cores, 2, '') : '–',
        run.server && run.server.resources ? fig(mib(run.server.resources, 'max_rss'), 1, 'MiB') : '–',
        (round.order || []).join(' → ')]);
    }
    page.append(section('Every round', table(['round', 'server', 'clients', 'storeload wall', 'fetchload wall', 'cores busy', 'peak resident', 'order run'], rows, [1, 2, 7])));
    for (const round of report.rounds) for (const run of round.servers || []) {
      const problems = [];
      for (const c of run.clients || []) if (c.diagnosis) problems.push(`${c.program}: ${c.diagnosis}`);
      if (run.server && run.server.failed) problems.push(`the server failed: ${run.server.failure}`);
      if (problems.length > 0 || (run.server && run.server.stderr_tail && !(run.clients || []).every((c) => c.end === 'finished')))
        page.append(el('section', { class: 'run' }, el('h3', {}, `round ${round.round}, ${run.name}: `, el('code', {}, run.label || '')),
          el('ul', { class: 'facts' }, problems.map((p) => el('li', {}, p))), findings(run), excerpts(run)));
    }
    page.append(section('Over time', charts));
    // The wall time of every round, per server and stream.
    const walls = [];
    summary.forEach((s, i) => {
      for (const stream of ['store', 'lookup']) {
        const data = [];
        for (const round of report.rounds) {
          const run = (round.servers || []).find((r) => r.name === s.name);
          for (const c of (run && run.clients) || []) if (c.stream === stream && c.end === 'finished') data.push({ x: round.round, y: c.wall_s });
        }
        walls.push(Object.assign(series(`${stream === 'store' ? 'storeload' : 'fetchload'} (${s.name})`, colourOf(i), stream, data),
          { showLine: false, pointStyle: stream === 'store' ? 'circle' : 'triangle' }));
      }
    });
    chart('rounds', 'Wall time of the clients in every round', 'round', 'seconds', 's', walls,
      { type: 'scatter', x: { offset: true, ticks: { stepSize: 1, precision: 0 } }, xLabel: (x) => `round ${x}` });
    const runs = [];
    for (const round of report.rounds) (round.servers || []).forEach((run, i) => {
      runs.push({ who: report.rounds.length > 1 ? `${run.name}, round ${round.round}` : run.name, serverIndex: i, run });
    });
    drawCurves(runs, true);
  }
  document.documentElement.setAttribute('data-rendered', 'yes');
})();
