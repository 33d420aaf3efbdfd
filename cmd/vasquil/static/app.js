// Corvalen web screen: adds files through /v1/parse, keeps the results table in the page, and
// saves it as Excel (through /v1/export), CSV, JSON or the clipboard. Every text that comes from a
// document or from the service reaches the page through textContent or value, never as markup.
(function () {
  'use strict';

  // ---- Row operations (the shared module, or the same operations inline) --------------------

  var RowTable = window.CorvalenRowTable || {
    deepCloneRows: function (rows) {
      return (Array.isArray(rows) ? rows : []).map(function (r) {
        var copy = Object.assign({}, r || {});
        copy.fields = Object.assign({}, (r && r.fields) || {});
        return copy;
      });
    },
    removeRowAt: function (rows, index) {
      var list = Array.isArray(rows) ? rows.slice() : [];
      if (Number.isInteger(index) && index >= 0 && index < list.length) list.splice(index, 1);
      return list;
    },
    clearRows: function () { return []; },
    rowsEqualOrder: function (a, b) {
      a = Array.isArray(a) ? a : [];
      b = Array.isArray(b) ? b : [];
      if (a.length !== b.length) return false;
      for (var i = 0; i < a.length; i++) {
        if (String((a[i] && a[i].file_name) || '') !== String((b[i] && b[i].file_name) || '')) return false;
      }
      return true;
    }
  };

  var UNDO_MS = 10000;
  var EXPORT_KEYS = ['file', 'type', 'vendor', 'customer', 'invoice_number', 'date', 'date_on_document',
    'due', 'due_on_document', 'total', 'notes', 'currency'];
  var TYPE_LABELS = {
    invoice: 'Invoice', receipt: 'Receipt', bank_statement: 'Bank statement', letter: 'Letter',
    medical_record: 'Medical record', document: 'Document'
  };
  var MONTHS = ['january', 'february', 'march', 'april', 'may', 'june', 'july', 'august', 'september',
    'october', 'november', 'december'];
  var FILE_TYPES = {
    xlsx: { description: 'Excel workbook', mime: 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet', ext: '.xlsx' },
    csv: { description: 'CSV file', mime: 'text/csv', ext: '.csv' },
    json: { description: 'JSON file', mime: 'application/json', ext: '.json' },
    mdzip: { description: 'Markdown zip (text + pictures)', mime: 'application/zip', ext: '.zip' },
    md: { description: 'Markdown', mime: 'text/markdown', ext: '.md' },
    skill: { description: 'Skill zip', mime: 'application/zip', ext: '.zip' },
    jsonl: { description: 'Training JSONL', mime: 'application/jsonlines', ext: '.jsonl' }
  };

  var state = {
    rows: [],
    selected: -1,
    undoRows: null,
    undoTimer: null,
    lastAdded: 0,
    lastSaved: 0,
    queue: Promise.resolve()
  };

  function $(id) { return document.getElementById(id); }

  var els = {};
  ['medical_pack', 'btn_excel', 'btn_csv', 'btn_json', 'btn_copy', 'btn_clear_table', 'drop_zone',
    'btn_files', 'btn_folder', 'file_input', 'folder_input', 'status_line', 'progress', 'progress_bar',
    'results_table', 'results_body', 'row_count', 'detail_panel', 'detail_title', 'btn_md', 'btn_skill',
    'btn_train', 'btn_close_detail', 'preview_box', 'fields_list', 'browse_backdrop', 'browse_title',
    'browse_current_path', 'browse_list', 'browse_picked', 'browse_up', 'browse_use', 'browse_cancel',
    'clear_confirm_backdrop', 'clear_confirm_msg', 'clear_confirm_unsaved', 'btn_clear_confirm',
    'btn_clear_keep'].forEach(function (id) { els[id] = $(id); });

  // ---- Small helpers ------------------------------------------------------------------------

  function text(v) {
    if (v === null || v === undefined) return '';
    return typeof v === 'string' ? v : String(v);
  }

  function isBlank(v) { return text(v).trim() === ''; }

  function field(row, key) {
    var f = row && row.fields;
    return f && Object.prototype.hasOwnProperty.call(f, key) ? text(f[key]) : '';
  }

  function el(tag, className, content) {
    var node = document.createElement(tag);
    if (className) node.className = className;
    if (content !== undefined && content !== null) node.textContent = text(content);
    return node;
  }

  function pad2(n) { return (n < 10 ? '0' : '') + n; }

  // ---- Status line ----------------------------------------------------------------------------

  // kind: "reading" (work in progress), "done", "failed" or "" (a plain message). Every message
  // replaces the one before it, Undo button included.
  function setStatus(message, kind) {
    var line = els.status_line;
    line.textContent = '';
    line.className = 'status' + (kind ? ' is-' + kind : '');
    if (message) line.appendChild(el('span', 'status-text', message));
  }

  function setStatusWithUndo(message) {
    setStatus(message, 'done');
    var btn = el('button', 'btn-link', 'Undo');
    btn.type = 'button';
    btn.id = 'btn_undo';
    btn.title = 'Put the rows back in the table for a few seconds.';
    btn.addEventListener('click', undo);
    els.status_line.appendChild(btn);
  }

  function dropUndoButton() {
    var btn = document.getElementById('btn_undo');
    if (btn && btn.parentNode) btn.parentNode.removeChild(btn);
  }

  function showProgress(done, total) {
    if (total <= 1) { els.progress.hidden = true; return; }
    els.progress.hidden = false;
    els.progress_bar.style.width = Math.round((done / total) * 100) + '%';
  }

  // ---- Row facts ------------------------------------------------------------------------------

  function isNotBill(fields) {
    if (!fields || typeof fields !== 'object' || Object.keys(fields).length === 0) return true;
    var type = text(fields.document_type).trim();
    if (type !== '' && type !== 'invoice' && type !== 'receipt') return true;
    var keys = ['vendor', 'customer', 'invoice_number', 'date', 'due_date', 'total'];
    for (var i = 0; i < keys.length; i++) {
      if (!isBlank(fields[keys[i]])) return false;
    }
    return true;
  }

  // A file that was not read (refused before, or failed while being read) has no type: nothing
  // of it was seen.
  function typeLabel(row) {
    if (row.not_read || row.error) return '';
    var type = field(row, 'document_type');
    return Object.prototype.hasOwnProperty.call(TYPE_LABELS, type) ? TYPE_LABELS[type] : 'Document';
  }

  // Marks every file whose bytes are those of another file in the table (the same SHA-256),
  // whatever was read from it, and every bill whose vendor, invoice number and total (ignoring
  // case and outer spaces) match another bill's; bills with all three empty take no part there.
  function markDuplicates(rows) {
    var first = Object.create(null);
    var sameBytes = Object.create(null);
    rows.forEach(function (row) { row.duplicate = false; row.same_bytes = false; });
    rows.forEach(function (row, i) {
      var sum = text(row.sha256);
      if (sum === '') return;
      if (sum in sameBytes) {
        row.duplicate = row.same_bytes = true;
        rows[sameBytes[sum]].duplicate = rows[sameBytes[sum]].same_bytes = true;
      } else {
        sameBytes[sum] = i;
      }
    });
    rows.forEach(function (row, i) {
      if (row.not_bill) return;
      var parts = ['vendor', 'invoice_number', 'total'].map(function (k) { return field(row, k).trim().toLowerCase(); });
      // A number and a total alone often agree by chance (INV-1, 10.00): a duplicate also needs
      // the vendor, or the date when no vendor was read.
      var date = field(row, 'date').trim().toLowerCase();
      if (parts[1] === '' || parts[2] === '' || (parts[0] === '' && date === '')) return;
      var key = parts.join('|') + (parts[0] === '' ? '|' + date : '');
      if (key in first) {
        row.duplicate = true;
        rows[first[key]].duplicate = true;
      } else {
        first[key] = i;
      }
    });
  }

  // The screen's way of writing a date: year-month-day where the text is plainly one.
  function displayDate(value) {
    var s = text(value).trim();
    if (s === '') return '';
    if (/^\d{4}-\d{2}-\d{2}$/.test(s)) return s;
    var m = /^(\d{1,2})\/(\d{1,2})\/(\d{2,4})$/.exec(s);
    if (m) {
      // Only a first number that can be a month is read month first; 25/12/2018 stays as written.
      var month1 = parseInt(m[1], 10);
      if (month1 < 1 || month1 > 12) return s;
      var year = parseInt(m[3], 10);
      if (year < 100) year += 2000;
      return year + '-' + pad2(parseInt(m[1], 10)) + '-' + pad2(parseInt(m[2], 10));
    }
    m = /^([A-Za-z]+) +(\d{1,2}), *(\d{4})$/.exec(s);
    if (m) {
      var month = MONTHS.indexOf(m[1].toLowerCase());
      if (month >= 0) return m[3] + '-' + pad2(month + 1) + '-' + pad2(parseInt(m[2], 10));
    }
    return s;
  }

  function exportRow(row) {
    return {
      file: text(row.file_name),
      type: typeLabel(row),
      vendor: field(row, 'vendor'),
      customer: field(row, 'customer'),
      invoice_number: field(row, 'invoice_number'),
      date: displayDate(field(row, 'date')),
      date_on_document: field(row, 'date_on_document') || field(row, 'date').trim(),
      due: displayDate(field(row, 'due_date')),
      due_on_document: field(row, 'due_date_on_document') || field(row, 'due_date').trim(),
      // The total as a plain number a spreadsheet sums, its currency in a column of its own.
      total: text(row.total_amount) || field(row, 'total'),
      notes: rowNotes(row),
      currency: text(row.currency)
    };
  }

  // What the row's notes say on the screen, as one text: a duplicate, a file that could not be
  // read (and why), one read in part (and what was not read), one the service did not read.
  function rowNotes(row) {
    var notes = [];
    if (row.duplicate) notes.push('Duplicate');
    if (row.error) notes.push('Could not read this file: ' + text(row.error));
    if (row.partial) notes.push('Read in part' + (isBlank(row.warning) ? '' : ': ' + text(row.warning).replace(/\n+/g, '; ')));
    if (row.not_read) notes.push(text(row.not_read) + (isBlank(row.not_read_advice) ? '' : '. ' + text(row.not_read_advice)));
    return notes.join('; ');
  }

  // The total as the table shows it: the document's text, with the currency it is in named
  // when the text does not name it by its code.
  function totalText(row) {
    var t = field(row, 'total');
    var cur = text(row.currency);
    if (isBlank(t) || cur === '' || t.toUpperCase().indexOf(cur) >= 0) return t;
    return t + ' ' + cur;
  }

  function exportRows() {
    markDuplicates(state.rows);
    return state.rows.map(exportRow);
  }

  // ---- Drawing the table ----------------------------------------------------------------------

  // What an empty cell says: a file that was not read has no values to find; one read in part
  // may hold the value in the part that was not read.
  function emptyCellTitle(row) {
    if (row.not_read) return 'This file was not read';
    if (row.partial) return 'Not found in the part of this document that was read';
    return 'Not found in this document';
  }

  function valueCell(value, className, emptyTitle) {
    var td = el('td', className || '');
    if (isBlank(value)) {
      td.classList.add('empty');
      td.textContent = '\u2014';
      td.title = emptyTitle || 'Not found in this document';
    } else {
      td.textContent = value;
      td.title = value;
    }
    return td;
  }

  function tag(label, tooltip, extra) {
    var t = el('span', 'tag' + (extra ? ' ' + extra : ''), label);
    t.title = tooltip;
    return t;
  }

  function emptyRow() {
    var tr = el('tr', 'empty-row');
    var td = el('td');
    td.colSpan = 10;
    td.appendChild(el('strong', '', 'No files in the table yet'));
    td.appendChild(el('span', '', 'Drop receipts or invoices above, or choose files or a folder.'));
    tr.appendChild(td);
    return tr;
  }

  // "all 3 files in the table": what the skill and training buttons act on, said on them.
  function tableFilesText() {
    var n = state.rows.length;
    return n === 1 ? 'the 1 file in the table' : 'all ' + n + ' files in the table';
  }

  function drawTableButtons() {
    els.btn_skill.textContent = 'Make AI skill from ' + tableFilesText();
    els.btn_skill.title = 'Build an AI skill folder from every document in the table, not only this one';
    els.btn_train.textContent = 'Save training file of ' + tableFilesText();
    els.btn_train.title = 'Build a JSONL training file from every document in the table, not only this one';
  }

  // The words a training line needs; a document with fewer makes none.
  var TRAIN_MIN_WORDS = 50;

  // The rows a table-wide export leaves out, each with why: a file the service could not read
  // (nothing stored), and for a training file a text too short for a line.
  function leftOut(forTraining) {
    var out = [];
    var firstWithBytes = Object.create(null);
    state.rows.forEach(function (row) {
      if (isBlank(row.stored_path)) {
        out.push(text(row.file_name) + ' (not read)');
        return;
      }
      if (!forTraining) return;
      // A file with the same bytes as one before it is in the training file once.
      var sum = text(row.sha256);
      if (sum !== '' && sum in firstWithBytes) {
        out.push(text(row.file_name) + ' (the same bytes as ' + firstWithBytes[sum] + ', whose text is in the file once)');
        return;
      }
      if (sum !== '') firstWithBytes[sum] = text(row.file_name);
      // Words as the training file counts them: each run of letters and digits ("12.00" is two).
      var words = (text(row.raw_text).match(/[\p{L}\p{N}]+/gu) || []).length;
      if (words < TRAIN_MIN_WORDS) {
        out.push(text(row.file_name) + ' (too short for a training line: ' + words + ' word' + (words === 1 ? '' : 's') +
          ', ' + TRAIN_MIN_WORDS + ' needed)');
      }
    });
    return out;
  }

  function leftOutSentence(forTraining) {
    var out = leftOut(forTraining);
    if (out.length === 0) return '';
    return ' Left out: ' + out.join('; ') + '.';
  }

  function redraw() {
    markDuplicates(state.rows);
    drawTableButtons();
    var body = els.results_body;
    var frag = document.createDocumentFragment();
    state.rows.forEach(function (row, index) {
      var tr = el('tr', 'data-row');
      tr.tabIndex = 0;
      tr.dataset.index = String(index);
      if (row.not_bill) tr.classList.add('not-bill');
      if (row.duplicate) tr.classList.add('duplicate');
      if (row.error || row.not_read) tr.classList.add('has-error');
      if (row.partial) tr.classList.add('partial');
      if (index === state.selected) {
        tr.classList.add('selected');
        tr.setAttribute('aria-selected', 'true');
      }
      var label = typeLabel(row);
      var none = emptyCellTitle(row);
      var fileTd = el('td', 'file', row.file_name);
      fileTd.title = text(row.file_name);
      tr.appendChild(fileTd);
      tr.appendChild(valueCell(label, 'type', none));
      tr.appendChild(valueCell(field(row, 'vendor'), 'vendor', none));
      tr.appendChild(valueCell(field(row, 'customer'), 'customer', none));
      tr.appendChild(valueCell(field(row, 'invoice_number'), 'number', none));
      tr.appendChild(valueCell(displayDate(field(row, 'date')), 'date', none));
      tr.appendChild(valueCell(displayDate(field(row, 'due_date')), 'date due', none));
      tr.appendChild(valueCell(totalText(row), 'num total', none));

      var notes = el('td', 'notes');
      var tags = el('div', 'tags');
      if (row.not_bill && label !== '') tags.appendChild(tag(label, 'Document type from the text on the page', 'tag-type'));
      if (row.duplicate) {
        tags.appendChild(tag('Duplicate', row.same_bytes ? 'The same file (byte for byte) as another row'
          : 'Same vendor, invoice number and total as another row', 'tag-dup'));
      }
      // A plain sentence; what the reader (or an outside program) said is in the tooltip and
      // behind "Details" in the preview.
      if (row.error) tags.appendChild(tag('Could not read this file', text(row.error).slice(0, 300), 'tag-error'));
      if (row.partial) tags.appendChild(tag('Read in part', text(row.warning).slice(0, 300), 'tag-partial'));
      // Why the file was not read, on the row itself: it says nothing of the file.
      if (row.not_read) tags.appendChild(tag(text(row.not_read), text(row.not_read_advice), 'tag-error tag-not-read'));
      notes.appendChild(tags);
      tr.appendChild(notes);

      var removeTd = el('td', 'remove');
      var btn = el('button', 'remove-btn', '\u2715');
      btn.type = 'button';
      btn.title = 'Remove this file from the table.';
      btn.setAttribute('aria-label', 'Remove ' + text(row.file_name) + ' from the table');
      btn.dataset.remove = String(index);
      removeTd.appendChild(btn);
      tr.appendChild(removeTd);
      frag.appendChild(tr);
    });
    if (state.rows.length === 0) frag.appendChild(emptyRow());
    body.textContent = '';
    body.appendChild(frag);
    els.btn_clear_table.disabled = state.rows.length === 0;
    els.row_count.textContent = state.rows.length === 0 ? '' :
      state.rows.length + (state.rows.length === 1 ? ' file' : ' files');
  }

  // ---- Detail view ----------------------------------------------------------------------------

  function safePreviewUrl(url) {
    var u = text(url);
    // Only the service's own preview route, never another scheme or host.
    return /^\/v1\/preview\?/.test(u) ? u : '';
  }

  // A document's raw text holds its pages as they print: a form feed on a line of its own
  // between them. The preview draws a page break in its place.
  var PAGE_BREAK = '\n\f\n';

  function showPages(box, raw) {
    text(raw).split(PAGE_BREAK).forEach(function (page, i) {
      if (i > 0) {
        var hr = document.createElement('hr');
        hr.className = 'page-break';
        hr.title = 'Page ' + (i + 1);
        box.appendChild(hr);
      }
      box.appendChild(el('pre', '', page));
    });
  }

  // "1 file", "3 files": a count and its noun.
  function counted(n, noun) {
    return text(n) + ' ' + noun + (Number(n) === 1 ? '' : 's');
  }

  function showDetail(index) {
    var row = state.rows[index];
    if (!row) return closeDetail();
    state.selected = index;
    els.detail_title.textContent = text(row.file_name);
    els.detail_title.title = text(row.file_name);

    var box = els.preview_box;
    box.textContent = '';
    var url = safePreviewUrl(row.preview_url);
    if (row.preview_kind === 'image' && url) {
      var img = document.createElement('img');
      img.alt = 'Picture of ' + text(row.file_name);
      img.src = url;
      box.appendChild(img);
    } else if (!isBlank(row.raw_text)) {
      showPages(box, row.raw_text);
    } else if (row.error) {
      box.appendChild(errorWithDetails('Corvalen could not read this file.', row.error));
    } else if (row.not_read) {
      box.appendChild(el('div', 'preview-note', text(row.not_read) + '. ' + text(row.not_read_advice)));
    } else {
      box.appendChild(el('div', 'preview-note', 'No preview available.'));
    }

    var list = els.fields_list;
    list.textContent = '';
    if (row.partial) list.appendChild(el('div', 'fields-note', 'Read in part: ' + text(row.warning)));
    var keys = Object.keys(row.fields || {}).sort();
    if (keys.length === 0) {
      var empty = el('div', 'fields-empty');
      empty.appendChild(el('strong', '', 'No fields'));
      empty.appendChild(el('span', '', row.not_read ? 'This file was not read.' : 'Nothing was found in this document.'));
      list.appendChild(empty);
    } else {
      var dl = document.createElement('dl');
      keys.forEach(function (k) {
        dl.appendChild(el('dt', '', k.replace(/_/g, ' ')));
        dl.appendChild(el('dd', '', text(row.fields[k])));
      });
      list.appendChild(dl);
    }
    var wasHidden = els.detail_panel.hidden;
    var hadFocus = els.results_body.contains(document.activeElement);
    els.detail_panel.hidden = false;
    clearPanelError('detail_error');
    redraw();
    if (hadFocus) {
      // The table was drawn anew: keep the keyboard on the chosen row.
      var tr = els.results_body.querySelector('tr.selected');
      if (tr) tr.focus({ preventScroll: true });
    }
    if (wasHidden) scrollIntoViewIfNeeded(els.detail_panel);
  }

  function scrollIntoViewIfNeeded(node) {
    var r = node.getBoundingClientRect();
    if (r.top < 0 || r.top > window.innerHeight - 120) {
      node.scrollIntoView({ behavior: 'smooth', block: 'start' });
    }
  }

  function closeDetail() {
    state.selected = -1;
    els.detail_panel.hidden = true;
    redraw();
  }

  // ---- Adding files ---------------------------------------------------------------------------

  function usableFiles(list) {
    var out = [];
    for (var i = 0; i < list.length; i++) {
      var f = list[i];
      if (!f || !f.name || f.name.charAt(0) === '.') continue;
      out.push(f);
    }
    return out;
  }

  // The answer's JSON object; a plain-text answer (an error) as { plain_text: its first line }.
  function readJSON(res) {
    return res.text().then(function (body) {
      try {
        var v = JSON.parse(body);
        return v && typeof v === 'object' && !Array.isArray(v) ? v : {};
      } catch (e) {
        var line = text(body).split('\n')[0].trim();
        return { plain_text: line.length > 300 ? line.slice(0, 300) + '\u2026' : line };
      }
    });
  }

  // A file the service did not read (it stopped, stayed busy, or could not be reached): no
  // fields, no type, and the row says why instead of calling the file unreadable.
  function notReadRow(file, why, advice) {
    return {
      file_name: text(file.name), fields: {}, raw_text: '', stored_path: '', preview_kind: 'text',
      preview_url: '', not_bill: true, error: '', not_read: why, not_read_advice: advice, duplicate: false
    };
  }

  function failedRow(file, message) {
    return {
      file_name: text(file.name), fields: {}, raw_text: '', stored_path: '', preview_kind: 'text',
      preview_url: '', not_bill: true, error: text(message) || 'Could not read this file', duplicate: false
    };
  }

  // How many times a file is sent again while the service says it is busy.
  var BUSY_TRIES = 30;

  // The seconds a busy answer asks to wait (its Retry-After), between 1 and 30.
  function retryAfter(res) {
    var n = parseInt(res.headers.get('Retry-After') || '', 10);
    return isNaN(n) ? 1 : Math.min(30, Math.max(1, n));
  }

  function uploadOne(file, tries) {
    tries = tries || 0;
    var form = new FormData();
    form.append('file', file, file.name);
    form.append('include_raw', 'true');
    var url = '/v1/parse' + (els.medical_pack.checked ? '?pack=medical' : '');
    return fetch(url, { method: 'POST', body: form }).then(function (res) {
      if (res.status === 503) {
        // The service is busy (or stopping): the file is sent again after the wait it asks for.
        return res.text().then(function (t) {
          var stopping = /stopping/.test(t);
          if (stopping) {
            return notReadRow(file, 'The service stopped before this file was read', 'Start Corvalen again and add it again.');
          }
          if (tries + 1 >= BUSY_TRIES) {
            return notReadRow(file, 'The service stayed busy; this file was not read', 'Add it again in a moment.');
          }
          var wait = retryAfter(res);
          setStatus('The service is busy; sending ' + text(file.name) + ' again in ' + wait + ' s\u2026', 'reading');
          return new Promise(function (resolve) { setTimeout(resolve, wait * 1000); }).then(function () {
            return uploadOne(file, tries + 1);
          });
        });
      }
      return readJSON(res).then(function (body) {
        if (!res.ok) return failedRow(file, typeof body.error === 'string' ? body.error : body.plain_text);
        var fields = body.fields && typeof body.fields === 'object' && !Array.isArray(body.fields) ? body.fields : {};
        var warnings = Array.isArray(body.warnings) ? body.warnings : [];
        // A file read in part keeps its fields and says what was not read; a failed one is
        // unreadable, with its first warning as the reason.
        var partial = body.status === 'partial';
        return {
          file_name: text(file.name),
          fields: fields,
          raw_text: typeof body.raw_text === 'string' ? body.raw_text : '',
          stored_path: typeof body.path === 'string' ? body.path : '',
          preview_kind: typeof body.preview_kind === 'string' && body.preview_kind ? body.preview_kind : 'text',
          preview_url: typeof body.preview_url === 'string' ? body.preview_url : '',
          not_bill: isNotBill(fields),
          error: body.status === 'ok' || partial ? '' : text(warnings.length ? warnings[0] : ''),
          partial: partial,
          warning: partial ? warnings.map(text).join('\n') : '',
          sha256: typeof body.sha256 === 'string' ? body.sha256 : '',
          total_amount: typeof body.total_amount === 'string' ? body.total_amount : '',
          currency: typeof body.currency === 'string' ? body.currency : '',
          duplicate: false
        };
      });
    }).catch(function () {
      // No answer at all: the service went away or could not be reached.
      return notReadRow(file, 'Corvalen could not be reached; this file was not read',
        'Start Corvalen again and add it again.');
    });
  }

  // Batches wait for the one before them, so files always reach the service one at a time.
  function addFiles(list) {
    var files = usableFiles(list);
    if (files.length === 0) return state.queue;
    state.queue = state.queue.then(function () {
      setStatus('Reading ' + files.length + ' file(s)\u2026', 'reading');
      showProgress(0, files.length);
      // The batch joins the table when it is complete, so rows removed or cleared meanwhile
      // keep their places and the table never shows half a batch.
      var batch = [];
      return files.reduce(function (p, file) {
        return p.then(function () {
          return uploadOne(file).then(function (row) {
            batch.push(row);
            showProgress(batch.length, files.length);
          });
        });
      }, Promise.resolve()).then(function () {
        showProgress(0, 0);
        state.rows = state.rows.concat(batch);
        redraw();
        state.lastAdded = Date.now();
        // "Done" only when every file of the batch was read (in part or whole).
        var notRead = batch.filter(function (row) { return row.not_read; }).length;
        if (notRead === 0) {
          setStatus('Done. ' + state.rows.length + ' file(s) in the table.', 'done');
        } else {
          setStatus(notRead + ' of ' + files.length + ' file(s) not read; the table says why. ' +
            state.rows.length + ' file(s) in the table.', 'failed');
        }
        // The results sit below the panels: bring them into view once a run is done.
        var results = document.querySelector('.results');
        if (results && results.scrollIntoView) results.scrollIntoView({ block: 'start', behavior: 'smooth' });
      });
    }).catch(function () {
      // Keeps the queue usable for the next batch whatever went wrong in this one.
      showProgress(0, 0);
      redraw();
      setStatus('Could not read these files.', 'failed');
    });
    return state.queue;
  }

  // Walks dropped folders (every file in them, in the order the browser lists them).
  function entriesToFiles(entries) {
    var files = [];
    var budget = 100000; // an upper bound on entries visited, whatever the folder holds
    function walk(entry) {
      if (!entry || budget-- <= 0) return Promise.resolve();
      if (entry.isFile) {
        return new Promise(function (resolve) {
          entry.file(function (f) { files.push(f); resolve(); }, function () { resolve(); });
        });
      }
      if (entry.isDirectory) {
        var reader = entry.createReader();
        var children = [];
        return new Promise(function (resolve) {
          (function readMore() {
            reader.readEntries(function (batch) {
              if (!batch.length || budget <= 0) return resolve();
              children = children.concat(Array.prototype.slice.call(batch));
              readMore();
            }, function () { resolve(); });
          })();
        }).then(function () {
          return children.reduce(function (p, c) { return p.then(function () { return walk(c); }); }, Promise.resolve());
        });
      }
      return Promise.resolve();
    }
    return entries.reduce(function (p, e) { return p.then(function () { return walk(e); }); }, Promise.resolve())
      .then(function () { return files; });
  }

  function onDrop(ev) {
    ev.preventDefault();
    els.drop_zone.classList.remove('dragging');
    var dt = ev.dataTransfer;
    if (!dt) return;
    var entries = [];
    if (dt.items && dt.items.length && typeof dt.items[0].webkitGetAsEntry === 'function') {
      for (var i = 0; i < dt.items.length; i++) {
        if (dt.items[i].kind !== 'file') continue;
        var entry = dt.items[i].webkitGetAsEntry();
        if (entry) entries.push(entry);
      }
    }
    if (entries.length) {
      entriesToFiles(entries).then(addFiles);
    } else if (dt.files && dt.files.length) {
      addFiles(Array.prototype.slice.call(dt.files));
    }
  }

  // ---- Removing, clearing and undo --------------------------------------------------------------

  function keepUndoCopy() {
    state.undoRows = RowTable.deepCloneRows(state.rows);
    if (state.undoTimer) clearTimeout(state.undoTimer);
    state.undoTimer = setTimeout(function () {
      state.undoRows = null;
      state.undoTimer = null;
      dropUndoButton();
    }, UNDO_MS);
  }

  function removeRow(index) {
    if (index < 0 || index >= state.rows.length) return;
    keepUndoCopy();
    state.rows = RowTable.removeRowAt(state.rows, index);
    if (index === state.selected) {
      state.selected = -1;
      els.detail_panel.hidden = true;
    } else if (index < state.selected) {
      state.selected--;
    }
    redraw();
    setStatusWithUndo('Removed from table.');
  }

  function clearTable() {
    closeClearDialog();
    keepUndoCopy();
    state.rows = RowTable.clearRows();
    state.selected = -1;
    els.detail_panel.hidden = true;
    redraw();
    setStatusWithUndo('Table cleared. Drop the next batch in.');
  }

  function undo() {
    if (!state.undoRows) {
      setStatus('Nothing to undo.', '');
      return;
    }
    state.rows = state.undoRows;
    state.undoRows = null;
    if (state.undoTimer) clearTimeout(state.undoTimer);
    state.undoTimer = null;
    state.selected = -1;
    els.detail_panel.hidden = true;
    redraw();
    setStatus('Restored the table.', 'done');
  }

  function openClearDialog() {
    var n = state.rows.length;
    if (n === 0) return;
    els.clear_confirm_msg.textContent = 'Clear ' + n + ' file' + (n === 1 ? '' : 's') +
      ' from the table? Save first if you still need them.';
    els.clear_confirm_unsaved.hidden = !(state.lastSaved === 0 || state.lastSaved < state.lastAdded);
    els.clear_confirm_backdrop.hidden = false;
    els.btn_clear_keep.focus();
  }

  function closeClearDialog() { els.clear_confirm_backdrop.hidden = true; }

  // ---- Saving ---------------------------------------------------------------------------------

  function stampName(ext) {
    var d = new Date();
    return 'Corvalen ' + d.getFullYear() + '-' + pad2(d.getMonth() + 1) + '-' + pad2(d.getDate()) + ' ' +
      pad2(d.getHours()) + pad2(d.getMinutes()) + '.' + ext;
  }

  function markSaved() { state.lastSaved = Date.now(); }

  function download(blob, name) {
    var url = URL.createObjectURL(blob);
    var a = document.createElement('a');
    a.href = url;
    a.download = name;
    a.rel = 'noopener';
    document.body.appendChild(a);
    a.click();
    document.body.removeChild(a);
    setTimeout(function () { URL.revokeObjectURL(url); }, 60000);
    markSaved();
    setStatus('Saved ' + name + ' to your downloads.', 'done');
  }

  // Offers the browser's save dialog where there is one; closing it saves nothing. Without a
  // dialog, or when it fails for another reason, the file is downloaded under the suggested name.
  function saveFile(blob, name, kind) {
    var type = FILE_TYPES[kind];
    if (typeof window.showSaveFilePicker !== 'function') {
      download(blob, name);
      return Promise.resolve();
    }
    var accept = {};
    accept[type.mime] = [type.ext];
    var handle;
    return Promise.resolve().then(function () {
      return window.showSaveFilePicker({ suggestedName: name, types: [{ description: type.description, accept: accept }] });
    }).then(function (h) {
      handle = h;
      return handle.createWritable();
    }).then(function (w) {
      return Promise.resolve(w.write(blob)).then(function () { return w.close(); });
    }).then(function () {
      markSaved();
      setStatus('Saved ' + text((handle && handle.name) || name) + '.', 'done');
    }, function (err) {
      if (err && err.name === 'AbortError') return;
      download(blob, name);
    });
  }

  function needRows() {
    if (state.rows.length > 0) return true;
    setStatus('Add some files first.', 'failed');
    return false;
  }

  function withBusy(button, work) {
    button.disabled = true;
    return Promise.resolve().then(work).then(function () { button.disabled = false; },
      function () { button.disabled = false; });
  }

  function saveExcel() {
    if (!needRows()) return;
    var rows = exportRows();
    var name = stampName('xlsx');
    withBusy(els.btn_excel, function () {
      setStatus('Building Excel file\u2026', 'reading');
      return fetch('/v1/export?format=xlsx', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(rows)
      }).then(function (res) {
        if (!res.ok) throw new Error('export failed');
        return res.blob();
      }).then(function (blob) {
        return saveFile(new Blob([blob], { type: FILE_TYPES.xlsx.mime }), name, 'xlsx');
      }).catch(function () {
        setStatus('Could not build Excel file.', 'failed');
      });
    });
  }

  // A text a spreadsheet would run as a formula gets a leading "'": one that begins with "=",
  // "+", "@", a tab or a carriage return, or with "-" when it is not an amount ("-12.50",
  // "-$82.16").
  function csvSafe(s) {
    if (s === '') return s;
    var risky = /^[=+@\t\r]/.test(s) || (s.charAt(0) === '-' && !/^-[$\u20ac\u00a3\u00a5]?[0-9]([0-9.,]*[0-9])?$/.test(s));
    return risky ? "'" + s : s;
  }

  // Quotes a value that holds a comma, a double quote, a line feed or a carriage return.
  function csvValue(v) {
    var s = csvSafe(text(v));
    return /[",\n\r]/.test(s) ? '"' + s.replace(/"/g, '""') + '"' : s;
  }

  function buildCSV() {
    var lines = [EXPORT_KEYS.join(',')];
    exportRows().forEach(function (r) {
      lines.push(EXPORT_KEYS.map(function (k) { return csvValue(r[k]); }).join(','));
    });
    return lines.join('\r\n');
  }

  function saveCSV() {
    if (!needRows()) return;
    saveFile(new Blob([buildCSV()], { type: 'text/csv;charset=utf-8' }), stampName('csv'), 'csv');
  }

  function saveJSON() {
    if (!needRows()) return;
    var list = state.rows.map(function (row) {
      return {
        file_name: text(row.file_name),
        path: text(row.stored_path),
        status: row.error || row.not_read ? 'failed' : row.partial ? 'partial' : 'ok',
        fields: row.fields || {},
        document_type: field(row, 'document_type'),
        warnings: row.error ? [row.error] : row.partial && !isBlank(row.warning) ? text(row.warning).split('\n') : [],
        raw_text: text(row.raw_text),
        total_amount: text(row.total_amount),
        currency: text(row.currency),
        notes: rowNotes(row)
      };
    });
    saveFile(new Blob([JSON.stringify(list, null, 2)], { type: 'application/json' }), stampName('json'), 'json');
  }

  // Tabs and line breaks inside a value would split the pasted cell, so they become spaces.
  function tsvValue(v) { return text(v).replace(/[\t\r\n]+/g, ' '); }

  function copyTable() {
    if (!needRows()) return;
    var lines = [EXPORT_KEYS.join('\t')];
    exportRows().forEach(function (r) {
      lines.push(EXPORT_KEYS.map(function (k) { return tsvValue(r[k]); }).join('\t'));
    });
    var n = state.rows.length;
    var clip = navigator.clipboard;
    var p = clip && typeof clip.writeText === 'function' ? Promise.resolve().then(function () { return clip.writeText(lines.join('\n')); })
      : Promise.reject(new Error('no clipboard'));
    p.then(function () {
      markSaved();
      setStatus('Copied ' + n + ' rows. Paste into any spreadsheet.', 'done');
    }, function () {
      setStatus('Could not copy to the clipboard.', 'failed');
    });
  }

  // ---- Exports of the detail view ---------------------------------------------------------------

  // The export routes arrive with a later part of the program; until then the service answers
  // them with its plain 404 page.
  function routeMissing(res, body) {
    return res.status === 404 && text(body).trim() === '404 page not found';
  }

  function notAvailable(what) {
    setStatus(what + ' export is not available in this version of Corvalen.', 'failed');
  }

  function baseName(name) {
    var s = text(name);
    var dot = s.lastIndexOf('.');
    return dot > 0 ? s.slice(0, dot) : s;
  }

  function storedPaths() {
    return state.rows.map(function (r) { return text(r.stored_path); }).filter(function (p) { return p !== ''; });
  }

  // Sends a request and hands back the answer and its bytes; a 404 of a missing route is told apart.
  function fetchFile(url, options) {
    return fetch(url, options).then(function (res) {
      if (res.ok) return res.blob().then(function (blob) { return { res: res, blob: blob }; });
      return res.text().then(function (body) {
        var err = new Error('request failed');
        err.missing = routeMissing(res, body);
        err.answer = { text: body, status: res.status };
        throw err;
      });
    });
  }

  function saveMarkdown() {
    var row = state.rows[state.selected];
    if (!row || isBlank(row.stored_path)) {
      setStatus('Open a document from the table first.', 'failed');
      return;
    }
    withBusy(els.btn_md, function () {
      setStatus('Building Markdown\u2026', 'reading');
      clearPanelError('detail_error');
      return fetchFile('/v1/markdown?path=' + encodeURIComponent(row.stored_path), { method: 'GET' }).then(function (r) {
        var ct = r.res.headers.get('Content-Type') || '';
        if (ct.indexOf('zip') >= 0) {
          return saveFile(new Blob([r.blob], { type: 'application/zip' }), baseName(row.file_name) + '-markdown.zip', 'mdzip');
        }
        return saveFile(new Blob([r.blob], { type: 'text/markdown' }), baseName(row.file_name) + '.md', 'md');
      }).catch(function (err) {
        if (err && err.missing) return notAvailable('Markdown');
        panelFailed('detail_error', 'Could not build Markdown', err && err.answer ? err.answer : null);
      });
    });
  }

  function makeSkill() {
    var paths = storedPaths();
    if (paths.length === 0) {
      setStatus('Add some files first.', 'failed');
      return;
    }
    var name = window.prompt('Short skill name (letters and dashes):', 'corvalen-docs');
    if (name === null || name.trim() === '') return;
    name = name.trim();
    var description = window.prompt('One-line description for your AI (when should it open this skill?):\n\n' +
      'A clear sentence helps the AI use the skill at the right time.', 'Reference material from the documents you read in Corvalen.');
    if (description === null) description = '';
    withBusy(els.btn_skill, function () {
      setStatus('Building skill\u2026', 'reading');
      clearPanelError('detail_error');
      return fetchFile('/v1/skill', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ paths: paths, name: name, description: description })
      }).then(function (r) {
        var note = leftOutSentence(false);
        return Promise.resolve(saveFile(new Blob([r.blob], { type: 'application/zip' }), name + '-skill.zip', 'skill'))
          .then(function () { if (note) sayLeftOut('Skill built from ' + paths.length + ' of ' + counted(state.rows.length, 'file') + '.' + note); });
      }).catch(function (err) {
        if (err && err.missing) return notAvailable('Skill');
        panelFailed('detail_error', 'Could not build skill', err && err.answer ? err.answer : null);
      });
    });
  }

  // What a table-wide export did not take, said beside the document's panel and in the status line.
  function sayLeftOut(sentence) {
    var box = $('detail_error');
    box.textContent = sentence;
    setStatus(sentence, 'done');
  }

  function saveTraining() {
    var paths = storedPaths();
    if (paths.length === 0) {
      setStatus('Add some files first.', 'failed');
      return;
    }
    withBusy(els.btn_train, function () {
      setStatus('Building training file\u2026', 'reading');
      clearPanelError('detail_error');
      return fetchFile('/v1/train', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ paths: paths, words: 800 })
      }).then(function (r) {
        var note = leftOutSentence(true);
        return Promise.resolve(saveFile(new Blob([r.blob], { type: 'application/jsonlines' }), stampName('jsonl'), 'jsonl'))
          .then(function () { if (note) sayLeftOut('Training file built from the files in the table.' + note); });
      }).catch(function (err) {
        if (err && err.missing) return notAvailable('Training');
        panelFailed('detail_error', 'Could not build training file', err && err.answer ? err.answer : null);
      });
    });
  }

  // ---- Folder and PDF picker --------------------------------------------------------------------

  var picker = { target: null, kind: 'folder', path: '', parent: '', picked: '', seq: 0 };

  function getJSON(url) {
    return fetch(url).then(function (res) {
      if (!res.ok) throw new Error('status ' + res.status);
      return res.json();
    });
  }

  function pickerNote(message, failed) {
    els.browse_list.appendChild(el('div', 'browse-note' + (failed ? ' is-failed' : ''), message));
  }

  function updateUseButton() {
    if (picker.kind === 'pdf') {
      els.browse_use.textContent = 'Use this file';
      els.browse_use.disabled = picker.picked === '';
    } else {
      els.browse_use.textContent = 'Use this folder';
      els.browse_use.disabled = false;
    }
  }

  function listFolder(path) {
    var seq = ++picker.seq;
    var url = '/v1/browse?kind=' + (picker.kind === 'pdf' ? 'pdf' : 'folder') +
      (path ? '&path=' + encodeURIComponent(path) : '');
    return getJSON(url).then(function (listing) {
      if (seq !== picker.seq) return listing;
      picker.path = text(listing.path);
      picker.parent = text(listing.parent);
      picker.picked = '';
      els.browse_picked.hidden = true;
      els.browse_current_path.textContent = picker.path;
      els.browse_up.disabled = picker.parent === '';
      els.browse_list.textContent = '';
      var dirs = Array.isArray(listing.dirs) ? listing.dirs : [];
      var files = Array.isArray(listing.files) ? listing.files : [];
      dirs.forEach(function (name) {
        var b = el('button', 'browse-item is-dir', text(name) + '/');
        b.type = 'button';
        b.addEventListener('click', function () {
          listFolder(picker.path.replace(/[\/\\]+$/, '') + '/' + text(name));
        });
        els.browse_list.appendChild(b);
      });
      if (picker.kind === 'pdf') {
        files.forEach(function (name) {
          var full = picker.path.replace(/[\/\\]+$/, '') + '/' + text(name);
          var b = el('button', 'browse-item is-file', name);
          b.type = 'button';
          b.addEventListener('click', function () {
            picker.picked = full;
            Array.prototype.forEach.call(els.browse_list.querySelectorAll('.is-picked'), function (n) { n.classList.remove('is-picked'); });
            b.classList.add('is-picked');
            els.browse_picked.textContent = full;
            els.browse_picked.hidden = false;
            updateUseButton();
          });
          els.browse_list.appendChild(b);
        });
        if (files.length === 0) pickerNote('No PDF files here.');
      } else if (dirs.length === 0) {
        pickerNote('No folders here.');
      }
      updateUseButton();
      return listing;
    }).catch(function () {
      if (seq !== picker.seq) return null;
      els.browse_list.textContent = '';
      pickerNote('Could not list that folder.', true);
      return null;
    });
  }

  function openPicker(targetId, kind) {
    var target = document.getElementById(targetId);
    if (!target) return;
    picker.target = target;
    picker.kind = kind === 'pdf' ? 'pdf' : 'folder';
    picker.picked = '';
    picker.path = '';
    picker.parent = '';
    els.browse_title.textContent = picker.kind === 'pdf' ? 'Pick a PDF' : 'Pick a folder';
    els.browse_current_path.textContent = '';
    els.browse_list.textContent = '';
    els.browse_picked.hidden = true;
    els.browse_up.disabled = true;
    updateUseButton();
    els.browse_backdrop.hidden = false;
    var start = text(target.value).trim();
    var first = start ? Promise.resolve(start) : getJSON('/v1/browse/home').then(function (v) {
      return text(v && v.path);
    }, function () { return ''; });
    first.then(listFolder);
  }

  function closePicker() {
    els.browse_backdrop.hidden = true;
    picker.seq++;
  }

  function pickerUp() {
    if (!picker.parent) return;
    listFolder(picker.path).then(function (listing) {
      if (listing && text(listing.parent)) listFolder(text(listing.parent));
    });
  }

  function pickerUse() {
    var target = picker.target;
    if (!target) return closePicker();
    var value = picker.kind === 'pdf' && picker.picked ? picker.picked : picker.path;
    if (picker.kind === 'pdf' && !picker.picked) return;
    target.value = value;
    target.dispatchEvent(new Event('input', { bubbles: true }));
    target.dispatchEvent(new Event('change', { bubbles: true }));
    closePicker();
  }

  // ---- Screenshot modes -----------------------------------------------------------------------

  var DEMO_TEXT_1 = 'INVOICE\n\nNorthwind Traders\n12 Harbor Road, Springfield\n\nBill To: Harbor Bakery\n' +
    'Invoice Number: INV-1042\nInvoice Date: 3/7/24\nDue Date: April 6, 2024\n\n' +
    'Description            Qty     Amount\nBread flour, 25 kg      40  $1,080.00\nDelivery                 1     $154.50\n\n' +
    'Total: $1,234.50\n';
  var DEMO_TEXT_2 = 'Blue Ridge Office Supply\nINVOICE\n\nCustomer: Harbor Bakery\nInvoice # BR-20931\n' +
    'Date: 2024-03-12\nPayment due: 2024-04-11\n\nPrinter paper, 10 reams     $62.40\nToner cartridge              $89.95\n\n' +
    'Amount due: $152.35\n';

  function demoRow(name, fields, raw) {
    return {
      file_name: name, fields: fields, raw_text: raw, stored_path: 'demo/' + name, preview_kind: 'text',
      preview_url: '', not_bill: isNotBill(fields), error: '', duplicate: false
    };
  }

  function demoRows() {
    return [
      demoRow('northwind-invoice-1042.pdf', {
        document_type: 'invoice', vendor: 'Northwind Traders', customer: 'Harbor Bakery', invoice_number: 'INV-1042',
        date: '3/7/24', due_date: 'April 6, 2024', total: '$1,234.50'
      }, DEMO_TEXT_1),
      demoRow('blue-ridge-BR-20931.pdf', {
        document_type: 'invoice', vendor: 'Blue Ridge Office Supply', customer: 'Harbor Bakery', invoice_number: 'BR-20931',
        date: '2024-03-12', due_date: '2024-04-11', total: '$152.35'
      }, DEMO_TEXT_2)
    ];
  }

  function batchRows() {
    var vendors = ['Northwind Traders', 'Blue Ridge Office Supply', 'Cedar & Pine Hardware', 'Lakeside Utilities',
      'Metro Fuel Co.', 'Greenleaf Grocers'];
    var rows = [];
    for (var i = 1; i <= 24; i++) {
      var name = 'receipt_batch_' + pad2(i) + '.pdf';
      var cents = 1250 + i * 4373 % 90000;
      var fields = {
        document_type: i % 3 === 0 ? 'receipt' : 'invoice',
        vendor: vendors[i % vendors.length],
        customer: 'Harbor Bakery',
        invoice_number: 'INV-' + (2400 + i),
        date: (1 + i % 12) + '/' + (1 + (i * 7) % 28) + '/24',
        total: (cents / 100).toFixed(2)
      };
      rows.push(demoRow(name, fields, 'Receipt ' + i + '\n' + fields.vendor + '\nTotal: ' + fields.total + '\n'));
    }
    return rows;
  }

  function startScreenshotMode() {
    var params = new URLSearchParams(window.location.search);
    if (startPanelScreenshotMode(params)) return true;
    if (params.get('demo') === '1') {
      state.rows = demoRows();
      state.lastAdded = Date.now();
      redraw();
      showDetail(0);
      setStatus('Demo: two sample invoices, nothing was sent anywhere.', 'done');
      return true;
    }
    var mode = params.get('close_demo');
    if (mode === null) return false;
    if (['1', 'loaded', 'confirm', 'cleared'].indexOf(mode) < 0) return false;
    state.rows = batchRows();
    state.lastAdded = Date.now();
    redraw();
    if (mode === 'confirm') {
      setStatus('Screenshot mode (confirm): 24 sample rows, clear dialog open.', 'done');
      openClearDialog();
    } else if (mode === 'cleared') {
      clearTable();
      setStatusWithUndo('Screenshot mode (cleared): Table cleared. Drop the next batch in.');
    } else {
      showDetail(0);
      setStatus('Screenshot mode (loaded): 24 sample rows.', 'done');
    }
    return true;
  }

  // ---- Feature panels ---------------------------------------------------------------------------
  // Each panel sends a small JSON request to its feature route and draws parts of the answer. A
  // route that this build does not carry answers the service's plain 404 page; the panel then
  // says the feature is not available instead of failing.

  var panel = {
    taxpack: { folder: null, year: 0, categories: [] },
    budget: { folder: null, year: 0, categories: [] },
    fill: { form: '', rows: [] },
    profile: { loaded: false, loading: null, edited: {} },
    tidy: { folder: null, undoPath: '' },
    watch: { timer: null, demo: false }
  };

  var FEATURE_NAMES = {
    taxpack: 'The tax-time pack', budget: 'The budget from bank statements', fill: 'Form filling',
    profile: 'Saving your details', watch: 'Watching a folder', tidy: 'Tidying a folder'
  };

  function notAvailableText(feature) {
    return FEATURE_NAMES[feature] + ' is not available in this version of Corvalen.';
  }

  // Resolves with the answer (ok, status, text, json, missing); rejects when the request throws.
  // A failure as a plain sentence, with the raw text (often an outside program's output)
  // behind a "Details" toggle.
  function errorWithDetails(sentence, raw) {
    var box = el('div', 'preview-error');
    box.appendChild(el('p', 'error-sentence', sentence));
    var detail = text(raw).trim();
    if (detail !== '') {
      var d = document.createElement('details');
      d.className = 'error-details';
      d.appendChild(el('summary', '', 'Details'));
      d.appendChild(el('pre', '', detail));
      box.appendChild(d);
    }
    return box;
  }

  // The service's reason in words a person uses; the system's own text goes behind "Details".
  function plainReason(raw) {
    var t = text(raw).replace(/\s+/g, ' ').trim();
    if (/no such file or directory/i.test(t)) return 'it does not exist';
    if (/permission denied/i.test(t)) return 'Corvalen is not allowed to open it';
    if (/not a directory|folder path required and must exist/i.test(t)) return 'it is not a folder that exists';
    if (/form path required and must be a file/i.test(t)) return 'it is not a file that exists';
    if (/trailer dictionary|recovering damaged file|not a PDF file|PDF header not found/i.test(t)) return 'it is not a PDF Corvalen can read';
    if (t.length > 200) t = t.slice(0, 200) + '\u2026';
    return t.replace(/[.\s]+$/, '');
  }

  // A failure shown beside the panel's own controls (its headline, or the panel's error line when
  // the headline still describes a preview worth keeping) and in the status line.
  function panelFailed(headlineId, what, r, fallbackReason) {
    var raw = r ? text(r.text).trim() : '';
    var reason = raw !== '' ? plainReason(raw) : (fallbackReason || 'the service did not answer');
    var sentence = what + ': ' + reason + '.';
    var headline = $(headlineId);
    headline.textContent = '';
    headline.appendChild(errorWithDetails(sentence, raw !== '' && plainReason(raw) !== raw.replace(/[.\s]+$/, '') ? raw : ''));
    setStatus(sentence, 'failed');
  }

  function clearPanelError(id) { $(id).textContent = ''; }

  // A box left empty: said beside the panel as well as in the status line.
  function panelAsk(headlineId, sentence) {
    $(headlineId).textContent = sentence;
    setStatus(sentence, 'failed');
  }

  // "Could not build budget: folder path required and must exist." from a failed answer: the
  // service's reason on one line, or what went wrong when there was no answer.
  function failedBecause(what, r) {
    var reason = r ? text(r.text).replace(/\s+/g, ' ').trim() : '';
    if (reason === '' && r) reason = 'the service answered ' + text(r.status);
    if (reason === '') reason = 'the service did not answer';
    if (reason.length > 200) reason = reason.slice(0, 200) + '\u2026';
    return what + ': ' + reason.replace(/[.\s]+$/, '') + '.';
  }

  function callRoute(method, url, body) {
    var options = { method: method };
    if (body !== undefined) {
      options.headers = { 'Content-Type': 'application/json' };
      options.body = JSON.stringify(body);
    }
    return fetch(url, options).then(function (res) {
      return res.text().then(function (t) {
        var json = null;
        try { json = JSON.parse(t); } catch (e) { json = null; }
        return { ok: res.ok, status: res.status, text: t, json: json, missing: routeMissing(res, t) };
      });
    });
  }

  function obj(v) { return v && typeof v === 'object' && !Array.isArray(v) ? v : {}; }
  function list(v) { return Array.isArray(v) ? v : []; }

  // A record key, also read in its capitalised form (file_name or FileName).
  function rec(r, key) {
    r = obj(r);
    if (r[key] !== undefined && r[key] !== null) return text(r[key]);
    var camel = key.split('_').map(function (p) { return p.charAt(0).toUpperCase() + p.slice(1); }).join('');
    return r[camel] !== undefined && r[camel] !== null ? text(r[camel]) : '';
  }

  function yearOf(box) {
    var s = text(box.value).trim();
    return /^-?\d+$/.test(s) ? parseInt(s, 10) : 0;
  }

  // A sum in whole cents written in its own currency, with thousands separators: "$1,234.50",
  // "\u20ac396.84"; a code the browser does not know is written before the number.
  function money(cents, currency) {
    var n = Number(cents);
    if (!isFinite(n)) n = 0;
    var code = text(currency).trim().toUpperCase() || 'USD';
    try {
      return new Intl.NumberFormat('en-US', { style: 'currency', currency: code }).format(n / 100);
    } catch (e) {
      return code + ' ' + new Intl.NumberFormat('en-US', { minimumFractionDigits: 2, maximumFractionDigits: 2 }).format(n / 100);
    }
  }

  // A vendor (or description) that names no one: a category chosen for it would go to every
  // document without a vendor, so none is offered (the routes refuse it too).
  function placeholderVendor(name) {
    var key = text(name).toLowerCase().replace(/[^a-z0-9]/g, '');
    return key === '' || key === 'unknownvendor';
  }

  function sortedKeys(o) { return Object.keys(obj(o)).sort(); }

  function block(container, title, items, emptyText) {
    container.textContent = '';
    container.appendChild(el('h3', '', title));
    var ul = el('ul');
    items.forEach(function (li) { ul.appendChild(li); });
    if (items.length === 0 && emptyText) ul.appendChild(el('li', 'quiet', emptyText));
    container.appendChild(ul);
  }

  // One total: its text reads "label — $12.34"; the dash is drawn as a dotted leader.
  function moneyLine(label, cents, currency) {
    var li = el('li', 'money');
    li.appendChild(el('span', 'label', label));
    li.appendChild(el('span', 'leader', ' \u2014 '));
    li.appendChild(el('span', 'amount', money(cents, currency)));
    return li;
  }

  function openLocalFile(fullPath) {
    callRoute('POST', '/v1/open', { path: text(fullPath) }).catch(function () {
      setStatus('Could not open file.', 'failed');
    });
  }

  function fileButton(name, fullPath) {
    var b = el('button', 'file-link', name);
    b.type = 'button';
    b.title = fullPath ? 'Open ' + fullPath : text(name);
    b.addEventListener('click', function () { if (fullPath) openLocalFile(fullPath); });
    return b;
  }

  function needsItems(rows) {
    return list(rows).map(function (r) {
      var li = el('li', 'is-warn');
      li.appendChild(fileButton(rec(r, 'file_name'), rec(r, 'full_path')));
      li.appendChild(document.createTextNode(' \u2014 ' + rec(r, 'reason')));
      return li;
    });
  }

  function categorySelect(categories, current, tooltip, onPick) {
    var sel = document.createElement('select');
    sel.title = tooltip;
    var names = list(categories).map(text);
    if (current !== '' && names.indexOf(current) < 0) names.unshift(current);
    names.forEach(function (name) {
      var o = el('option', '', name);
      o.value = name;
      if (name === current) o.selected = true;
      sel.appendChild(o);
    });
    var shown = current;
    // A choice that is not sent (no folder in the box) goes back to the category shown before.
    sel.addEventListener('change', function () {
      if (onPick(sel.value) === false) sel.value = shown;
      else shown = sel.value;
    });
    return sel;
  }

  function cell(tr, content, className) {
    var td = el('td', className || '');
    if (content instanceof Node) {
      td.appendChild(content);
    } else {
      td.textContent = text(content);
      td.title = text(content);
    }
    tr.appendChild(td);
    return td;
  }

  // ---- Tax-time pack ----

  function drawTaxpack(answer) {
    var a = obj(answer);
    var summary = obj(a.summary);
    panel.taxpack.categories = list(a.categories);
    $('taxpack_headline').className = 'headline';
    $('taxpack_headline').textContent = text(a.headline);
    $('taxpack_disclaimer').textContent = text(a.disclaimer);
    // Each currency's sums in that currency; a second currency is never added to the first.
    var currencies = sortedKeys(summary.by_category);
    var catLines = [];
    currencies.forEach(function (currency) {
      var byCat = obj(obj(summary.by_category)[currency]);
      sortedKeys(byCat).forEach(function (cat) {
        catLines.push(moneyLine(currencies.length > 1 ? cat + ' (' + currency + ')' : cat, byCat[cat], currency));
      });
    });
    block($('taxpack_totals'), 'By category', catLines, 'Nothing counted yet.');
    block($('taxpack_needs'), 'Needs a look', needsItems(a.needs_look), 'Nothing flagged.');
    var body = $('taxpack_body');
    body.textContent = '';
    var docs = list(a.documents);
    docs.forEach(function (d) {
      var tr = el('tr');
      cell(tr, rec(d, 'date'), 'date');
      cell(tr, rec(d, 'vendor'));
      var vendor = rec(d, 'vendor');
      if (placeholderVendor(vendor)) {
        cell(tr, rec(d, 'category')).title = 'No vendor was read from this document, so no category can be remembered for it';
      } else {
        cell(tr, categorySelect(panel.taxpack.categories, rec(d, 'category'),
          'Change category; your choice is remembered for this vendor', function (category) {
            return changeTaxpackCategory(vendor, category);
          }));
      }
      cell(tr, rec(d, 'total'), 'num');
      cell(tr, fileButton(rec(d, 'file_name'), rec(d, 'full_path')), 'file');
      body.appendChild(tr);
    });
    $('taxpack_table_wrap').hidden = docs.length === 0;
  }

  function taxpackFailedHeadline(message) {
    $('taxpack_headline').className = 'headline is-failed';
    $('taxpack_headline').textContent = message;
  }

  function clearTaxpack() {
    panel.taxpack.folder = null;
    $('btn_taxpack_save').disabled = true;
    $('taxpack_headline').className = 'headline';
    ['taxpack_headline', 'taxpack_disclaimer', 'taxpack_totals', 'taxpack_needs', 'taxpack_body'].forEach(function (id) {
      $(id).textContent = '';
    });
    $('taxpack_table_wrap').hidden = true;
  }

  function buildTaxpack() {
    var folder = text($('taxpack_folder').value).trim();
    // The figures of the folder before never stand beside a new folder's name or error.
    clearTaxpack();
    if (folder === '') return panelAsk('taxpack_headline', 'Enter a folder path for the tax pack.');
    var year = yearOf($('taxpack_year'));
    var planBtn = $('btn_taxpack_plan');
    setStatus('Reading folder\u2026', 'reading');
    $('taxpack_headline').className = 'headline';
    $('taxpack_headline').textContent = 'Reading folder\u2026';
    clearPanelError('taxpack_error');
    planBtn.disabled = true;
    $('btn_taxpack_save').disabled = true;
    var started = Date.now();
    return callRoute('POST', '/v1/taxpack/plan', { folder: folder, year: year }).then(function (r) {
      var ms = Date.now() - started;
      if (r.missing) {
        taxpackFailedHeadline(notAvailableText('taxpack'));
        return setStatus(notAvailableText('taxpack'), 'failed');
      }
      if (!r.ok) {
        taxpackFailedHeadline('');
        return panelFailed('taxpack_headline', 'Could not build tax pack', r);
      }
      drawTaxpack(r.json);
      panel.taxpack.folder = folder;
      panel.taxpack.year = year;
      $('btn_taxpack_save').disabled = false;
      setStatus('Preview ready (' + ms + ' ms). Save when you want the workbook.', 'done');
    }).catch(function () {
      taxpackFailedHeadline('');
      panelFailed('taxpack_headline', 'Could not build tax pack', null);
    }).then(function () { planBtn.disabled = false; });
  }

  function changeTaxpackCategory(vendor, category) {
    var folder = text($('taxpack_folder').value).trim();
    if (folder === '') return false;
    setStatus('Saving category\u2026', 'reading');
    return callRoute('POST', '/v1/taxpack/category', {
      folder: folder, year: yearOf($('taxpack_year')), vendor: vendor, category: category
    }).then(function (r) {
      if (r.missing) return setStatus(notAvailableText('taxpack'), 'failed');
      if (!r.ok) return panelFailed('taxpack_error', 'Could not save category', r);
      clearPanelError('taxpack_error');
      drawTaxpack(r.json);
      setStatus('Category saved for this vendor.', 'done');
    }).catch(function () { panelFailed('taxpack_error', 'Could not save category', null); });
  }

  function saveTaxpack() {
    var folder = text($('taxpack_folder').value).trim();
    if (panel.taxpack.folder === null || folder !== panel.taxpack.folder) {
      return setStatus('Build a preview for this folder first.', 'failed');
    }
    var btn = $('btn_taxpack_save');
    btn.disabled = true;
    setStatus('Writing pack\u2026', 'reading');
    return callRoute('POST', '/v1/taxpack/save', { folder: folder, year: panel.taxpack.year }).then(function (r) {
      if (r.missing) return setStatus(notAvailableText('taxpack'), 'failed');
      if (!r.ok) return panelFailed('taxpack_error', 'Could not save pack', r);
      clearPanelError('taxpack_error');
      setStatus('Pack saved: ' + text(obj(r.json).xlsx), 'done');
    }).catch(function () { panelFailed('taxpack_error', 'Could not save pack', null); })
      .then(function () { btn.disabled = text($('taxpack_folder').value).trim() !== panel.taxpack.folder; });
  }

  // ---- Budget ----

  function clearBudget() {
    panel.budget.folder = null;
    $('btn_budget_save').disabled = true;
    $('budget_headline').textContent = '';
    ['budget_totals', 'budget_needs', 'budget_balance', 'budget_body'].forEach(function (id) { $(id).textContent = ''; });
    $('budget_table_wrap').hidden = true;
  }

  function drawBudget(answer) {
    var a = obj(answer);
    var summary = obj(a.summary);
    panel.budget.categories = list(a.categories);
    $('budget_headline').textContent = text(a.headline);
    var currencies = sortedKeys(summary.month_category);
    var lines = [];
    currencies.forEach(function (currency) {
      var months = obj(obj(summary.month_category)[currency]);
      sortedKeys(months).forEach(function (month) {
        var cats = obj(months[month]);
        sortedKeys(cats).forEach(function (cat) {
          var label = month + ' \u2014 ' + cat + (currencies.length > 1 ? ' (' + currency + ')' : '');
          lines.push(moneyLine(label, cats[cat], currency));
        });
      });
    });
    // Money out that no category holds went out as transfers: said, not called "no money out".
    var transfers = sortedKeys(summary.money_out).filter(function (currency) {
      return Number(obj(summary.money_out)[currency]) > 0;
    }).map(function (currency) { return money(obj(summary.money_out)[currency], currency); });
    block($('budget_totals'), 'By month and category', lines, transfers.length === 0 ? 'No money out in this year.'
      : 'No spending by category in this year: ' + transfers.join(', ') + ' went out as transfers.');
    block($('budget_needs'), 'Needs a look', needsItems(a.needs_look), 'Nothing flagged.');
    block($('budget_balance'), 'Balance check', list(a.balance_checks).map(function (b) {
      var result = rec(b, 'result');
      return el('li', /add up to the bank/.test(result) && !/don't/.test(result) ? '' : 'is-warn', result);
    }), 'No opening/closing balances to check.');
    var body = $('budget_body');
    body.textContent = '';
    var lines2 = list(a.transactions);
    lines2.forEach(function (t) {
      var tr = el('tr');
      var description = rec(t, 'description');
      cell(tr, rec(t, 'date'), 'date');
      cell(tr, description);
      if (placeholderVendor(description)) {
        cell(tr, rec(t, 'category')).title = 'This line has no description, so no category can be remembered for it';
      } else {
        cell(tr, categorySelect(panel.budget.categories, rec(t, 'category'),
          'Change category; your choice is remembered for this description', function (category) {
            return changeBudgetCategory(description, category);
          }));
      }
      cell(tr, rec(t, 'amount'), 'num');
      cell(tr, fileButton(rec(t, 'file_name'), rec(t, 'full_path')), 'file');
      body.appendChild(tr);
    });
    $('budget_table_wrap').hidden = lines2.length === 0;
  }

  function buildBudget() {
    var folder = text($('budget_folder').value).trim();
    // The figures of the folder before never stand beside a new folder's name or error.
    clearBudget();
    if (folder === '') return panelAsk('budget_headline', 'Enter a folder path for the budget.');
    var year = yearOf($('budget_year'));
    var planBtn = $('btn_budget_plan');
    planBtn.disabled = true;
    setStatus('Reading statements\u2026', 'reading');
    clearPanelError('budget_error');
    return callRoute('POST', '/v1/budget/plan', { folder: folder, year: year }).then(function (r) {
      if (r.missing) {
        $('budget_headline').textContent = notAvailableText('budget');
        return setStatus(notAvailableText('budget'), 'failed');
      }
      if (!r.ok) return panelFailed('budget_headline', 'Could not build budget', r);
      drawBudget(r.json);
      panel.budget.folder = folder;
      panel.budget.year = year;
      $('btn_budget_save').disabled = false;
      setStatus('Preview ready. Save when you want the workbook.', 'done');
    }).catch(function () { panelFailed('budget_headline', 'Could not build budget', null); })
      .then(function () { planBtn.disabled = false; });
  }

  function changeBudgetCategory(description, category) {
    var folder = text($('budget_folder').value).trim();
    if (folder === '') return false;
    setStatus('Saving category\u2026', 'reading');
    return callRoute('POST', '/v1/budget/category', {
      folder: folder, year: yearOf($('budget_year')), description: description, category: category
    }).then(function (r) {
      if (r.missing) return setStatus(notAvailableText('budget'), 'failed');
      if (!r.ok) return panelFailed('budget_error', 'Could not save category', r);
      clearPanelError('budget_error');
      drawBudget(r.json);
      setStatus('Category saved.', 'done');
    }).catch(function () { panelFailed('budget_error', 'Could not save category', null); });
  }

  function saveBudget() {
    var folder = text($('budget_folder').value).trim();
    if (panel.budget.folder === null || folder !== panel.budget.folder) {
      return setStatus('Build a preview for this folder first.', 'failed');
    }
    var btn = $('btn_budget_save');
    btn.disabled = true;
    setStatus('Writing budget\u2026', 'reading');
    return callRoute('POST', '/v1/budget/save', { folder: folder, year: panel.budget.year }).then(function (r) {
      if (r.missing) return setStatus(notAvailableText('budget'), 'failed');
      if (!r.ok) return panelFailed('budget_error', 'Could not save budget', r);
      clearPanelError('budget_error');
      setStatus('Budget saved: ' + text(obj(r.json).xlsx), 'done');
    }).catch(function () { panelFailed('budget_error', 'Could not save budget', null); })
      .then(function () { btn.disabled = text($('budget_folder').value).trim() !== panel.budget.folder; });
  }

  // ---- Fill a form ----

  function fieldLabel(f) {
    f = obj(f);
    return text(f.label) || text(f.name) || text(f.id);
  }

  function sourceText(row) {
    var status = text(row.status);
    var candidates = list(row.candidates);
    if (status === 'conflict' && candidates.length) {
      return candidates.map(function (c) { return text(obj(c).value) + ' (' + text(obj(c).source) + ')'; }).join(' \u00b7 ');
    }
    if (status === 'empty') return 'no answer found';
    if (status === 'read_only') return 'read-only field \u2014 not filled';
    return text(row.source);
  }

  function drawFillRows(rows) {
    var body = $('fill_body');
    body.textContent = '';
    rows.forEach(function (row) {
      var tr = el('tr', 'is-' + text(row.status));
      var label = fieldLabel(row.field);
      var labelTd = el('td', 'label', label);
      labelTd.title = text(obj(row.field).tooltip) || label;
      tr.appendChild(labelTd);
      var input = document.createElement('input');
      input.type = row.sensitive ? 'password' : 'text';
      input.autocomplete = 'off';
      // A box the form already holds a value for shows it until an answer replaces it.
      input.value = text(row.answer) || text(obj(row.field).current_value);
      input.title = row.sensitive ? 'Sensitive \u2014 only from your profile' : 'You can edit before Fill';
      // The form marks this field read-only: Fill leaves it as it is.
      if (text(row.status) === 'read_only') input.disabled = true;
      input.setAttribute('aria-label', 'Answer for ' + label);
      input.addEventListener('input', function () { row.answer = input.value; });
      var answerTd = el('td', 'answer');
      answerTd.appendChild(input);
      tr.appendChild(answerTd);
      var src = sourceText(row);
      var srcTd = el('td', 'source', src);
      srcTd.title = src;
      tr.appendChild(srcTd);
      body.appendChild(tr);
    });
    $('fill_table_wrap').hidden = rows.length === 0;
  }

  // Forgets the planned answers: "Fill" can then never write answers planned for another form.
  function clearFillPlan() {
    panel.fill.form = '';
    panel.fill.rows = [];
    drawFillRows([]);
    $('btn_fill_apply').disabled = true;
    $('fill_out_path').hidden = true;
  }

  function previewFill() {
    var form = text($('fill_form_path').value).trim();
    if (form === '') return panelAsk('fill_headline', 'Enter the full path to your form PDF.');
    var from = text($('fill_from_path').value).trim();
    var btn = $('btn_fill_plan');
    btn.disabled = true;
    clearFillPlan();
    setStatus('Reading form\u2026', 'reading');
    return callRoute('POST', '/v1/form/plan', { form: form, from: from }).then(function (r) {
      if (r.missing) {
        $('fill_headline').textContent = notAvailableText('fill');
        return setStatus(notAvailableText('fill'), 'failed');
      }
      if (!r.ok) {
        setStatus(failedBecause('Could not read form', r), 'failed');
        var raw = text(r.text).trim();
        var headline = $('fill_headline');
        headline.textContent = '';
        return headline.appendChild(errorWithDetails('Could not read form: ' + plainReason(raw) + '.',
          plainReason(raw) !== raw.replace(/[.\s]+$/, '') ? raw : ''));
      }
      var plan = obj(r.json);
      if (plan.no_fields || text(plan.message) !== '') {
        $('fill_headline').textContent = text(plan.message) || 'No fill-in boxes.';
        panel.fill.rows = [];
        drawFillRows([]);
        $('btn_fill_apply').disabled = true;
        return setStatus(text(plan.message) || 'Done.', 'done');
      }
      panel.fill.form = form;
      panel.fill.rows = list(plan.rows).map(function (row) { return obj(row); });
      $('fill_headline').textContent = 'Check every answer, then press Fill.';
      drawFillRows(panel.fill.rows);
      $('btn_fill_apply').disabled = false;
      $('fill_out_path').hidden = true;
      setStatus('Preview ready.', 'done');
    }).catch(function () {
      $('fill_headline').textContent = 'Could not read form: the service did not answer.';
      setStatus('Could not read form.', 'failed');
    }).then(function () { btn.disabled = false; });
  }

  function applyFill() {
    if (panel.fill.form === '' || panel.fill.rows.length === 0) return setStatus('Preview answers first.', 'failed');
    var btn = $('btn_fill_apply');
    btn.disabled = true;
    setStatus('Writing filled copy\u2026', 'reading');
    return callRoute('POST', '/v1/form/apply', { form: panel.fill.form, rows: panel.fill.rows }).then(function (r) {
      if (r.missing) return setStatus(notAvailableText('fill'), 'failed');
      if (!r.ok) return panelFailed('fill_headline', 'Could not write filled copy', r);
      var out = $('fill_out_path');
      out.textContent = 'Filled copy: ' + text(obj(r.json).out_path);
      out.hidden = false;
      setStatus('Filled copy written.', 'done');
    }).catch(function () { setStatus('Could not write filled copy.', 'failed'); })
      .then(function () { btn.disabled = false; });
  }

  // ---- My details ----

  var PROFILE_BOXES = [
    ['prof_name', 'name'], ['prof_email', 'email'], ['prof_phone', 'phone'], ['prof_birth', 'birth_date'],
    ['prof_employer', 'employer'], ['prof_street', 'address', 'street'], ['prof_city', 'address', 'city'],
    ['prof_state', 'address', 'state'], ['prof_zip', 'address', 'postal_code'], ['prof_ssn', 'sensitive', 'ssn']
  ];

  function profileStatus(message, failed) {
    var s = $('profile_status');
    s.textContent = message;
    s.className = 'panel-status' + (failed ? ' is-failed' : '');
  }

  // Fills the boxes from the stored details. "Save my details" stays off until this has
  // worked once, so a save never sends boxes that were never filled.
  function loadProfile() {
    if (panel.profile.loading) return panel.profile.loading;
    panel.profile.loading = callRoute('GET', '/v1/form/profile').then(function (r) {
      if (r.missing) {
        // Nothing is stored that a save could lose; pressing it says the same.
        $('btn_profile_save').disabled = false;
        panel.profile.loaded = true;
        return profileStatus(notAvailableText('profile'), true);
      }
      if (!r.ok) return profileStatus(failedBecause('Could not load your details', r), true);
      var p = obj(obj(r.json).profile);
      PROFILE_BOXES.forEach(function (b) {
        // What the user typed while the details were on their way stays.
        if (panel.profile.edited[b[0]]) return;
        var v = b.length === 3 ? obj(p[b[1]])[b[2]] : p[b[1]];
        $(b[0]).value = typeof v === 'string' ? v : (v === undefined || v === null ? '' : text(v));
      });
      panel.profile.edited = {};
      panel.profile.loaded = true;
      $('btn_profile_save').disabled = false;
    }).catch(function () {
      profileStatus('Could not load your details.', true);
    }).then(function () { panel.profile.loading = null; });
    return panel.profile.loading;
  }

  // The details load the first time their panel comes into view, however it got there.
  function watchProfilePanel() {
    var target = $('profile_panel');
    if (!target) return;
    PROFILE_BOXES.forEach(function (b) {
      $(b[0]).addEventListener('input', function () { panel.profile.edited[b[0]] = true; });
    });
    if (typeof IntersectionObserver !== 'function') { loadProfile(); return; }
    var seen = new IntersectionObserver(function (entries) {
      if (!entries.some(function (e) { return e.isIntersecting; })) return;
      seen.disconnect();
      if (!panel.profile.loaded) loadProfile();
    });
    seen.observe(target);
  }

  function profileFromBoxes() {
    var p = { address: {}, sensitive: {} };
    PROFILE_BOXES.forEach(function (b) {
      var v = text($(b[0]).value);
      if (b.length === 3) p[b[1]][b[2]] = v; else p[b[1]] = v;
    });
    return {
      name: p.name, email: p.email, phone: p.phone, birth_date: p.birth_date, employer: p.employer,
      address: { street: p.address.street, city: p.address.city, state: p.address.state, postal_code: p.address.postal_code },
      sensitive: { ssn: p.sensitive.ssn }
    };
  }

  function saveProfile() {
    var btn = $('btn_profile_save');
    if (!panel.profile.loaded) return profileStatus('Your details have not loaded yet.', true);
    btn.disabled = true;
    profileStatus('', false);
    return callRoute('POST', '/v1/form/profile', { profile: profileFromBoxes() }).then(function (r) {
      if (r.missing) {
        profileStatus(notAvailableText('profile'), true);
        return setStatus(notAvailableText('profile'), 'failed');
      }
      if (!r.ok) return profileStatus(failedBecause('Could not save', r), true);
      profileStatus('Saved.', false);
      setStatus('Profile saved.', 'done');
    }).catch(function () {
      setStatus('Could not save profile.', 'failed');
    }).then(function () { btn.disabled = false; });
  }

  // ---- Watch a folder ----

  function stopWatchPolling() {
    if (panel.watch.timer) clearInterval(panel.watch.timer);
    panel.watch.timer = null;
  }

  function drawWatch(s) {
    s = obj(s);
    var running = s.running === true;
    var headline = $('watch_headline');
    headline.textContent = text(s.headline) || (running ? 'Watching\u2026' : 'Not watching a folder.');
    // Where the rows go.
    if (running && text(s.sheet) !== '') headline.textContent += ' Rows go to ' + text(s.sheet) + '.';
    headline.classList.toggle('is-running', running);
    var ul = $('watch_events');
    ul.textContent = '';
    list(s.events).slice().reverse().forEach(function (ev) {
      var line = rec(ev, 'summary_line') || rec(ev, 'file_name');
      var li = el('li', 'kind-' + text(obj(ev).kind).replace(/[^a-z_]/g, ''), line);
      li.title = line;
      ul.appendChild(li);
    });
    var box = $('watch_folder');
    if (text(box.value).trim() === '' && text(s.folder) !== '') box.value = text(s.folder);
    $('btn_watch_start').disabled = running;
    $('btn_watch_stop').disabled = !running;
    if (!running) stopWatchPolling();
  }

  function refreshWatch() {
    return callRoute('GET', '/v1/watch/status').then(function (r) {
      if (r.missing) {
        stopWatchPolling();
        $('watch_headline').textContent = notAvailableText('watch');
        return;
      }
      if (!r.ok || !r.json) return;
      drawWatch(r.json);
    }).catch(function () { /* the next answer will tell */ });
  }

  function startWatch() {
    if (panel.watch.demo) return;
    var folder = text($('watch_folder').value).trim();
    if (folder === '') return panelAsk('watch_headline', 'Enter an Inbox folder path.');
    setStatus('Starting watch\u2026', 'reading');
    return callRoute('POST', '/v1/watch/start', { folder: folder, file_them: $('watch_file_them').checked }).then(function (r) {
      if (r.missing) {
        $('watch_headline').textContent = notAvailableText('watch');
        return setStatus(notAvailableText('watch'), 'failed');
      }
      if (!r.ok) return panelFailed('watch_headline', 'Could not start watching ' + folder, r);
      setStatus('Watching folder.', 'done');
      stopWatchPolling();
      panel.watch.timer = setInterval(refreshWatch, 3000);
      return refreshWatch();
    }).catch(function () { panelFailed('watch_headline', 'Could not start watching ' + folder, null); });
  }

  function stopWatch() {
    if (panel.watch.demo) return;
    setStatus('Stopping watch\u2026', 'reading');
    return callRoute('POST', '/v1/watch/stop').then(function (r) {
      if (r.missing) return setStatus(notAvailableText('watch'), 'failed');
      return refreshWatch().then(function () { setStatus('Watch stopped.', 'done'); });
    }).catch(function () { setStatus('Could not stop watch.', 'failed'); });
  }

  // ---- Tidy a folder ----

  var TIDY_ON_TIP = 'Moves the files. Nothing is deleted; you can undo.';
  var TIDY_OFF_TIP = 'Preview first, so you can see where every file goes.';

  function setTidyApply(on) {
    var b = $('btn_tidy_apply');
    b.disabled = !on;
    b.title = on ? TIDY_ON_TIP : TIDY_OFF_TIP;
  }

  function forgetTidyUndo() {
    panel.tidy.undoPath = '';
    $('btn_tidy_undo').hidden = true;
  }

  function drawTidy(answer) {
    var a = obj(answer);
    var plan = obj(a.plan);
    var counts = obj(plan.group_counts);
    var how = obj(plan.how_decided);
    $('tidy_headline').textContent = text(a.headline);
    var order = Array.isArray(a.group_order) && a.group_order.length ? a.group_order.map(text) : sortedKeys(counts);
    var box = $('tidy_groups');
    box.textContent = '';
    order.forEach(function (name) {
      var d = el('details', 'group');
      d.open = true;
      var sum = el('summary');
      sum.appendChild(el('span', 'group-name', name));
      sum.appendChild(el('span', 'group-count', counted(counts[name] === undefined ? 0 : counts[name], 'file')));
      d.appendChild(sum);
      var h = el('p', 'group-how', text(how[name]) || 'Type, vendor, and year from the document');
      h.title = 'How Corvalen chose this folder';
      d.appendChild(h);
      box.appendChild(d);
    });
    var left = Number(plan.left_alone);
    if (left > 0) box.appendChild(el('p', 'left-alone', left + ' left alone (unreadable)'));
  }

  // quiet: after an undo the new preview keeps the undo's message in the status line.
  // The plan shown before goes: a new folder's error never stands beside the old folder's groups.
  function clearTidy() {
    panel.tidy.folder = null;
    setTidyApply(false);
    $('tidy_headline').textContent = '';
    $('tidy_groups').textContent = '';
  }

  function previewTidy(folderArg, quiet) {
    var folder = typeof folderArg === 'string' ? folderArg : text($('tidy_folder').value).trim();
    clearTidy();
    if (folder === '') return panelAsk('tidy_headline', 'Enter a folder path to tidy.');
    var btn = $('btn_tidy_plan');
    btn.disabled = true;
    if (!quiet) setStatus('Building tidy plan\u2026', 'reading');
    if (!quiet) clearPanelError('tidy_error');
    return callRoute('POST', '/v1/tidy/plan', { folder: folder }).then(function (r) {
      if (r.missing) {
        $('tidy_headline').textContent = notAvailableText('tidy');
        return setStatus(notAvailableText('tidy'), 'failed');
      }
      if (!r.ok) return panelFailed('tidy_headline', 'Could not build tidy plan', r);
      drawTidy(r.json);
      panel.tidy.folder = folder;
      setTidyApply(true);
      forgetTidyUndo();
      if (!quiet) setStatus('Plan ready. Nothing has moved.', 'done');
    }).catch(function () { panelFailed('tidy_headline', 'Could not build tidy plan', null); })
      .then(function () { btn.disabled = false; });
  }

  function applyTidy() {
    var folder = text($('tidy_folder').value).trim();
    if (folder === '') return panelAsk('tidy_error', 'Enter a folder path to tidy.');
    var btn = $('btn_tidy_apply');
    if (btn.disabled || folder !== panel.tidy.folder) return setStatus('Preview this folder first.', 'failed');
    btn.disabled = true;
    setStatus('Moving files\u2026', 'reading');
    clearPanelError('tidy_error');
    return callRoute('POST', '/v1/tidy/apply', { folder: folder }).then(function (r) {
      if (r.missing) {
        setTidyApply(true);
        return setStatus(notAvailableText('tidy'), 'failed');
      }
      if (!r.ok) {
        setTidyApply(true);
        return panelFailed('tidy_error', 'Could not tidy the folder', r);
      }
      var a = obj(r.json);
      panel.tidy.undoPath = text(a.undo_path);
      $('btn_tidy_undo').hidden = panel.tidy.undoPath === '';
      $('tidy_headline').textContent = text(a.headline) + ' \u2014 moved.';
      // What was shown has moved: a new preview comes before the next move.
      setTidyApply(false);
      setStatus('Moved ' + counted(a.moved === undefined ? 0 : a.moved, 'file') + '. You can undo.', 'done');
    }).catch(function () {
      setTidyApply(true);
      panelFailed('tidy_error', 'Could not tidy the folder', null);
    });
  }

  function undoTidy() {
    if (panel.tidy.undoPath === '') return setStatus('No undo file yet.', 'failed');
    var btn = $('btn_tidy_undo');
    btn.disabled = true;
    setStatus('Undoing\u2026', 'reading');
    clearPanelError('tidy_error');
    return callRoute('POST', '/v1/tidy/undo', { undo_path: panel.tidy.undoPath }).then(function (r) {
      if (r.missing) return setStatus(notAvailableText('tidy'), 'failed');
      if (!r.ok) return panelFailed('tidy_error', 'Could not put the files back', r);
      forgetTidyUndo();
      setStatus('Every file put back.', 'done');
      if (panel.tidy.folder !== null) {
        setTidyApply(true);
        return previewTidy(panel.tidy.folder, true);
      }
    }).catch(function () { panelFailed('tidy_error', 'Could not put the files back', null); })
      .then(function () { btn.disabled = false; });
  }

  function onTidyFolderEdit() {
    if (text($('tidy_folder').value).trim() === panel.tidy.folder) return;
    setTidyApply(false);
    forgetTidyUndo();
  }

  // ---- Panel screenshot modes (fixed sample content, no request) ----

  var DEMO_CATEGORIES = ['Office & supplies', 'Software & subscriptions', 'Travel', 'Meals', 'Utilities',
    'Professional services'];

  function demoTaxpack() {
    $('taxpack_folder').value = '/home/alex/Documents/Receipts 2026';
    $('taxpack_year').value = '2026';
    drawTaxpack({
      headline: '2026: 42 documents, $8,413.27 across 4 categories. 1 need a look.',
      disclaimer: 'Totals to hand to your accountant. Corvalen adds up what it read; it doesn\'t decide what\'s deductible.',
      categories: DEMO_CATEGORIES,
      summary: { grand_total: { USD: 841327 }, by_category: { USD: {
        'Office & supplies': 214590, 'Software & subscriptions': 118800, 'Travel': 402137, 'Utilities': 105800 } } },
      needs_look: [{ file_name: 'IMG_2231.jpg', full_path: '/home/alex/Documents/Receipts 2026/IMG_2231.jpg', reason: 'no total found' }],
      documents: [
        { date: '2026-01-14', vendor: 'Blue Ridge Office Supply', category: 'Office & supplies', total: '$152.35', file_name: 'blue-ridge-BR-20931.pdf' },
        { date: '2026-02-03', vendor: 'Northwind Air', category: 'Travel', total: '$612.40', file_name: 'northwind-air-eticket.pdf' },
        { date: '2026-02-28', vendor: 'Lakeside Utilities', category: 'Utilities', total: '$88.17', file_name: 'lakeside-feb.pdf' },
        { date: '2026-03-09', vendor: 'Cloudnote', category: 'Software & subscriptions', total: '$99.00', file_name: 'cloudnote-invoice-0309.pdf' }
      ]
    });
    panel.taxpack.folder = $('taxpack_folder').value;
    panel.taxpack.year = 2026;
    $('btn_taxpack_save').disabled = false;
    setStatus('Tax pack preview demo (screenshot mode).', 'done');
  }

  function demoBudget(folder) {
    $('budget_folder').value = folder || '/home/alex/Documents/Bank statements';
    $('budget_year').value = '2026';
    drawBudget({
      headline: '2026: $9,240.00 in, $6,815.42 out, $2,424.58 left over. 0 need a look.',
      categories: ['Groceries', 'Housing', 'Utilities', 'Transport', 'Eating out', 'Income', 'Transfers'],
      summary: { left_over: { USD: 242458 }, month_category: { USD: {
        '2026-01': { Groceries: 48213 }, '2026-02': { Housing: 145000 } } } },
      needs_look: [],
      balance_checks: [{ file_name: 'harbor-bank-2026-01.csv', result: 'harbor-bank-2026-01.csv: lines add up to the bank\'s closing balance.' }],
      transactions: [
        { date: '2026-01-04', description: 'GREENLEAF GROCERS #114', category: 'Groceries', amount: '-$82.16', file_name: 'harbor-bank-2026-01.csv' },
        { date: '2026-02-01', description: 'RENT FEB HARBOR PROPERTIES', category: 'Housing', amount: '-$1,450.00', file_name: 'harbor-bank-2026-02.csv' }
      ]
    });
    panel.budget.folder = $('budget_folder').value;
    panel.budget.year = 2026;
    $('btn_budget_save').disabled = false;
    setStatus('Budget preview demo (screenshot mode).', 'done');
    $('budget_panel').scrollIntoView({ block: 'start' });
  }

  function demoWatch() {
    panel.watch.demo = true;
    $('watch_folder').value = '/home/alex/Inbox';
    drawWatch({
      running: true, folder: '/home/alex/Inbox',
      headline: 'Watching Inbox: 4 files read today, 1 filed, 1 needs a look.',
      events: [
        { kind: 'read', file_name: 'northwind-invoice-1042.pdf', summary_line: 'Read northwind-invoice-1042.pdf: Northwind Traders invoice, $1,234.50, 2026-03-07. Added to the sheet.' },
        { kind: 'filed', file_name: 'lakeside-mar.pdf', summary_line: 'Read lakeside-mar.pdf: Lakeside Utilities invoice, $91.40, 2026-03-02. Added to the sheet. Filed to Bills/Lakeside Utilities/2026/.' },
        { kind: 'needs_look', file_name: 'IMG_2290.jpg', summary_line: 'Read IMG_2290.jpg: receipt, no total, unknown date. Added to the sheet. (no total found)' },
        { kind: 'read', file_name: 'blue-ridge-BR-21007.pdf', summary_line: 'Read blue-ridge-BR-21007.pdf: Blue Ridge Office Supply invoice, $64.20, 2026-03-11. Added to the sheet.' }
      ]
    });
    setStatus('Watch demo (screenshot mode).', 'done');
  }

  function demoTidy(mode) {
    $('tidy_folder').value = '/home/alex/Downloads/Unsorted';
    drawTidy({
      headline: '37 files, 9 renamed, 5 duplicates, nothing deleted',
      group_order: ['Bills/Invoices/2025/Northwind Traders', 'Statements/Harbor Bank/2025', 'Topics/Taxes'],
      plan: {
        group_counts: { 'Bills/Invoices/2025/Northwind Traders': 14, 'Statements/Harbor Bank/2025': 12, 'Topics/Taxes': 6 },
        how_decided: { 'Topics/Taxes': 'Topic from words in the title and first page (Taxes)' },
        left_alone: 6
      }
    });
    panel.tidy.folder = $('tidy_folder').value;
    setTidyApply(true);
    if (mode === 'apply') {
      $('tidy_headline').textContent = '37 files, 9 renamed, 5 duplicates, nothing deleted \u2014 moved.';
      panel.tidy.undoPath = '/home/alex/Downloads/Unsorted/.corvalen-undo-demo.json';
      $('btn_tidy_undo').hidden = false;
      setStatus('Tidy applied (screenshot demo).', 'done');
    } else if (mode === 'undo') {
      setStatus('Tidy undone (screenshot demo).', 'done');
    } else {
      setStatus('Tidy preview demo (screenshot mode).', 'done');
    }
  }

  function hasScreenshotParam() {
    var params = new URLSearchParams(window.location.search);
    return ['demo', 'close_demo', 'tidy_demo', 'taxpack_demo', 'budget_demo', 'watch_demo'].some(function (k) {
      return params.has(k);
    });
  }

  // Returns true when a panel mode drew the page.
  function startPanelScreenshotMode(params) {
    var tidy = params.get('tidy_demo');
    if (tidy !== null && ['1', 'plan', 'apply', 'undo'].indexOf(tidy) >= 0) { demoTidy(tidy); return true; }
    if (params.has('taxpack_demo')) { demoTaxpack(); return true; }
    if (params.has('budget_demo')) { demoBudget(text(params.get('folder')).trim()); return true; }
    if (params.has('watch_demo')) { demoWatch(); return true; }
    return false;
  }

  function initPanels() {
    var now = new Date();
    $('taxpack_year').value = String(now.getFullYear() - 1);
    $('budget_year').value = String(now.getFullYear());
    $('btn_taxpack_plan').addEventListener('click', buildTaxpack);
    $('btn_taxpack_save').addEventListener('click', saveTaxpack);
    $('btn_budget_plan').addEventListener('click', buildBudget);
    $('btn_budget_save').addEventListener('click', saveBudget);
    $('btn_fill_plan').addEventListener('click', previewFill);
    $('btn_fill_apply').addEventListener('click', applyFill);
    $('btn_profile_save').addEventListener('click', saveProfile);
    $('btn_profile_jump').addEventListener('click', loadProfile);
    $('btn_watch_start').addEventListener('click', startWatch);
    $('btn_watch_stop').addEventListener('click', stopWatch);
    $('btn_tidy_plan').addEventListener('click', function () { previewTidy(); });
    $('btn_tidy_apply').addEventListener('click', applyTidy);
    $('btn_tidy_undo').addEventListener('click', undoTidy);
    ['input', 'change'].forEach(function (type) {
      $('taxpack_folder').addEventListener(type, function () {
        if (text($('taxpack_folder').value).trim() !== panel.taxpack.folder) $('btn_taxpack_save').disabled = true;
      });
      $('budget_folder').addEventListener(type, function () {
        if (text($('budget_folder').value).trim() !== panel.budget.folder) $('btn_budget_save').disabled = true;
      });
      $('tidy_folder').addEventListener(type, onTidyFolderEdit);
    });
    // Enter in a box runs its panel's first action.
    [['taxpack_folder', buildTaxpack], ['taxpack_year', buildTaxpack], ['budget_folder', buildBudget],
      ['budget_year', buildBudget], ['fill_form_path', previewFill], ['fill_from_path', previewFill],
      ['watch_folder', startWatch], ['tidy_folder', function () { previewTidy(); }]].forEach(function (pair) {
      $(pair[0]).addEventListener('keydown', function (ev) {
        if (ev.key === 'Enter') { ev.preventDefault(); pair[1](); }
      });
    });
  }

  // ---- Wiring -----------------------------------------------------------------------------------

  function rowIndexOf(node) {
    var tr = node && node.closest ? node.closest('tr.data-row') : null;
    return tr ? parseInt(tr.dataset.index, 10) : -1;
  }

  els.results_body.addEventListener('click', function (ev) {
    var btn = ev.target.closest ? ev.target.closest('button[data-remove]') : null;
    if (btn) {
      ev.stopPropagation();
      removeRow(parseInt(btn.dataset.remove, 10));
      return;
    }
    var index = rowIndexOf(ev.target);
    if (index >= 0) showDetail(index);
  });
  els.results_body.addEventListener('keydown', function (ev) {
    if (ev.key !== 'Enter' && ev.key !== ' ') return;
    if (ev.target.closest && ev.target.closest('button')) return;
    var index = rowIndexOf(ev.target);
    if (index >= 0) {
      ev.preventDefault();
      showDetail(index);
    }
  });

  els.btn_files.addEventListener('click', function () { els.file_input.click(); });
  els.btn_folder.addEventListener('click', function () { els.folder_input.click(); });
  [els.file_input, els.folder_input].forEach(function (input) {
    input.addEventListener('change', function () {
      var files = Array.prototype.slice.call(input.files || []);
      input.value = '';
      addFiles(files);
    });
  });

  var dragDepth = 0;
  els.drop_zone.addEventListener('dragenter', function (ev) {
    ev.preventDefault();
    dragDepth++;
    els.drop_zone.classList.add('dragging');
  });
  els.drop_zone.addEventListener('dragover', function (ev) {
    ev.preventDefault();
    if (ev.dataTransfer) ev.dataTransfer.dropEffect = 'copy';
  });
  els.drop_zone.addEventListener('dragleave', function () {
    dragDepth = Math.max(0, dragDepth - 1);
    if (dragDepth === 0) els.drop_zone.classList.remove('dragging');
  });
  els.drop_zone.addEventListener('drop', function (ev) {
    dragDepth = 0;
    onDrop(ev);
  });
  // A file dropped beside the zone must not make the browser leave the page to show it.
  window.addEventListener('dragover', function (ev) { ev.preventDefault(); });
  window.addEventListener('drop', function (ev) { ev.preventDefault(); });

  els.btn_excel.addEventListener('click', saveExcel);
  els.btn_csv.addEventListener('click', saveCSV);
  els.btn_json.addEventListener('click', saveJSON);
  els.btn_copy.addEventListener('click', copyTable);
  els.btn_clear_table.addEventListener('click', openClearDialog);
  els.btn_clear_confirm.addEventListener('click', clearTable);
  els.btn_clear_keep.addEventListener('click', closeClearDialog);
  els.clear_confirm_backdrop.addEventListener('click', function (ev) {
    if (ev.target === els.clear_confirm_backdrop) closeClearDialog();
  });

  els.btn_md.addEventListener('click', saveMarkdown);
  els.btn_skill.addEventListener('click', makeSkill);
  els.btn_train.addEventListener('click', saveTraining);
  els.btn_close_detail.addEventListener('click', closeDetail);

  document.addEventListener('click', function (ev) {
    var opener = ev.target.closest ? ev.target.closest('[data-browse-for]') : null;
    if (!opener) return;
    ev.preventDefault();
    openPicker(opener.getAttribute('data-browse-for'), opener.getAttribute('data-browse-kind'));
  });
  els.browse_up.addEventListener('click', pickerUp);
  els.browse_use.addEventListener('click', pickerUse);
  els.browse_cancel.addEventListener('click', closePicker);
  els.browse_backdrop.addEventListener('click', function (ev) {
    if (ev.target === els.browse_backdrop) closePicker();
  });

  document.addEventListener('keydown', function (ev) {
    if (ev.key !== 'Escape') return;
    if (!els.clear_confirm_backdrop.hidden) closeClearDialog();
    else if (!els.browse_backdrop.hidden) closePicker();
  });

  // Jump buttons of the header show only for the panels this page carries.
  Array.prototype.forEach.call(document.querySelectorAll('[data-jump]'), function (btn) {
    var panel = document.getElementById(btn.getAttribute('data-jump'));
    if (!panel) return;
    btn.hidden = false;
    btn.addEventListener('click', function () {
      // A header that stays on top would cover the panel's title.
      var header = document.querySelector('.app-header');
      var sticky = header && getComputedStyle(header).position === 'sticky';
      panel.style.scrollMarginTop = (sticky ? header.offsetHeight + 8 : 8) + 'px';
      panel.scrollIntoView({ behavior: 'smooth', block: 'start' });
      var box = panel.querySelector('input, select, textarea');
      if (box) box.focus({ preventScroll: true });
    });
  });

  initPanels();
  redraw();
  // The watch panel shows a watch left running in the service; screenshot modes ask nothing.
  if (!startScreenshotMode() && !hasScreenshotParam()) {
    refreshWatch();
    watchProfilePanel();
  }
})();
