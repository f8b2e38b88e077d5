// Attachments: files dropped, pasted or picked go into the open instance's /tmp
// (with upload progress); a file browser lists the instance's directories and
// downloads one file or a zip of the selection. Bytes stream through the server.
import { h, fetchText, errorText } from './util.js';

const query = (selector, params) => {
  const q = new URLSearchParams({ name: selector });
  for (const [k, v] of params) q.append(k, v);
  return q.toString();
};

// setUpFiles({ selector: () => current instance selector ('' when none), showError, showNotice })
export function setUpFiles({ selector, showError, showNotice }) {
  const button = h('button', { type: 'button', id: 'files-button', title: 'Upload and download files' }, 'Files');
  document.getElementById('top-bar').append(button);

  const picker = h('input', { type: 'file', multiple: true, id: 'files-picker', hidden: true });
  const pathInput = h('input', { type: 'text', id: 'files-path', ariaLabel: 'Directory', spellcheck: false });
  const upButton = h('button', { type: 'button', id: 'files-up', title: 'Parent directory' }, 'Up');
  const uploadButton = h('button', { type: 'button', id: 'files-upload' }, 'Upload…');
  const downloadButton = h('button', { type: 'button', id: 'files-download', disabled: true }, 'Download');
  const closeButton = h('button', { type: 'button', id: 'files-close', ariaLabel: 'Close' }, '×');
  const progress = h('progress', { id: 'files-progress', max: 1, value: 0, hidden: true });
  const status = h('div', { id: 'files-status', role: 'status' });
  const sent = h('div', { id: 'files-upload-status', role: 'status' });
  const list = h('ul', { id: 'files-list' });
  const panel = h(
    'aside',
    { id: 'files-panel', hidden: true, tabIndex: -1, ariaLabel: 'Files' },
    h('div', { className: 'files-bar' }, upButton, pathInput, closeButton),
    h('div', { className: 'files-bar' }, uploadButton, downloadButton, picker),
    progress,
    sent,
    status,
    list,
    h('p', { className: 'files-hint' }, 'Drop files anywhere or paste into this panel: they go to /tmp in the instance.'),
  );
  document.body.append(panel);

  const state = { path: '/tmp', parent: '', selected: new Set(), uploading: false };

  function updateDownload() {
    downloadButton.disabled = state.selected.size === 0;
    downloadButton.textContent = state.selected.size > 1 ? `Download ${state.selected.size} as zip` : 'Download';
  }

  async function list_(path) {
    const sel = selector();
    if (!sel) {
      status.textContent = 'Open an instance first.';
      list.replaceChildren();
      return;
    }
    status.textContent = 'Loading…';
    const r = await fetchText(`api/attachments/files?${query(sel, [['path', path]])}`);
    if (sel !== selector()) return;
    if (!r.ok) {
      status.textContent = errorText(r);
      return;
    }
    let data;
    try {
      data = JSON.parse(r.text);
    } catch (e) {
      status.textContent = `Unreadable listing: ${e.message}`;
      return;
    }
    state.path = data.path;
    state.parent = data.parent ?? '';
    state.selected.clear();
    pathInput.value = data.path;
    upButton.disabled = !state.parent || state.parent === data.path;
    status.textContent = data.entries.length ? '' : 'This directory is empty.';
    list.replaceChildren(
      ...data.entries.map((e) => {
        const check = h('input', { type: 'checkbox', ariaLabel: `Select ${e.name}` });
        check.addEventListener('change', () => {
          if (check.checked) state.selected.add(e.path);
          else state.selected.delete(e.path);
          updateDownload();
        });
        const name =
          e.type === 'dir'
            ? h('button', { type: 'button', className: 'files-dir', title: e.path }, `${e.name}/`)
            : h('span', { className: 'files-name', title: e.path }, e.name);
        if (e.type === 'dir') name.addEventListener('click', () => list_(e.path));
        const size = h('span', { className: 'files-size' }, e.type === 'dir' ? '' : formatSize(e.size));
        return h('li', { className: 'files-entry', dataset: { type: e.type, path: e.path } }, check, name, size);
      }),
    );
    updateDownload();
  }

  function download() {
    const sel = selector();
    if (!sel || state.selected.size === 0) return;
    const href = `api/attachments/download?${query(sel, [...state.selected].map((p) => ['path', p]))}`;
    const a = h('a', { href, download: '', hidden: true });
    document.body.append(a);
    a.click();
    a.remove();
  }

  // One request for all files; XMLHttpRequest reports upload progress.
  function upload(files) {
    const sel = selector();
    if (!sel) {
      showError('Open an instance before sending files.');
      return;
    }
    if (!files.length || state.uploading) return;
    const form = new FormData();
    for (const f of files) form.append('file', f.blob, f.name);
    const total = files.reduce((n, f) => n + f.blob.size, 0);
    const xhr = new XMLHttpRequest();
    xhr.open('POST', `api/attachments?${query(sel, [])}`);
    state.uploading = true;
    uploadButton.disabled = true;
    progress.hidden = false;
    progress.value = 0;
    sent.textContent = `Sending ${files.length} file${files.length > 1 ? 's' : ''}…`;
    xhr.upload.addEventListener('progress', (ev) => {
      progress.value = ev.lengthComputable && ev.total ? ev.loaded / ev.total : total ? Math.min(1, ev.loaded / total) : 0;
    });
    const done = () => {
      state.uploading = false;
      uploadButton.disabled = false;
      progress.hidden = true;
    };
    xhr.addEventListener('load', () => {
      done();
      if (xhr.status === 201) {
        let stored = [];
        try {
          stored = JSON.parse(xhr.responseText).files ?? [];
        } catch {
          // the listing below shows what arrived
        }
        const names = stored.map((f) => f.path).join(', ');
        sent.textContent = `Stored ${names}`;
        showNotice?.(`Stored in the instance: ${names}`);
        if (!panel.hidden) list_(state.path || '/tmp');
      } else {
        const text = errorText({ status: xhr.status, text: xhr.responseText });
        sent.textContent = text;
        showError('The upload failed.', text);
        if (!panel.hidden) list_(state.path || '/tmp');
      }
    });
    xhr.addEventListener('error', () => {
      done();
      const text = errorText({ status: 0, text: '' });
      sent.textContent = text;
      showError('The upload failed.', text);
    });
    xhr.send(form);
  }

  function open() {
    panel.hidden = false;
    list_(state.path || '/tmp');
  }

  button.addEventListener('click', () => (panel.hidden ? open() : (panel.hidden = true)));
  closeButton.addEventListener('click', () => (panel.hidden = true));
  upButton.addEventListener('click', () => state.parent && list_(state.parent));
  pathInput.addEventListener('keydown', (ev) => {
    if (ev.key === 'Enter') list_(pathInput.value.trim());
  });
  uploadButton.addEventListener('click', () => picker.click());
  picker.addEventListener('change', () => {
    upload([...picker.files].map((f) => ({ blob: f, name: f.name })));
    picker.value = '';
  });
  downloadButton.addEventListener('click', download);

  // Files dropped anywhere on the page.
  document.addEventListener('dragover', (ev) => {
    if ([...(ev.dataTransfer?.types ?? [])].includes('Files')) ev.preventDefault();
  });
  document.addEventListener('drop', (ev) => {
    const files = [...(ev.dataTransfer?.files ?? [])];
    if (!files.length) return;
    ev.preventDefault();
    upload(files.map((f) => ({ blob: f, name: f.name })));
  });
  // Pasted files anywhere; pasted text only inside the panel (the terminal keeps its paste).
  document.addEventListener('paste', (ev) => {
    const data = ev.clipboardData;
    if (!data) return;
    const files = [...data.files];
    if (files.length) {
      ev.preventDefault();
      upload(files.map((f) => ({ blob: f, name: f.name })));
      return;
    }
    if (!panel.contains(ev.target) || ev.target === pathInput) return;
    const text = data.getData('text/plain');
    if (!text) return;
    ev.preventDefault();
    // No file name: the server stores it as clipboard.txt.
    upload([{ blob: new Blob([text], { type: 'text/plain' }), name: '' }]);
  });

  return { open, refresh: () => !panel.hidden && list_(state.path || '/tmp'), upload };
}

function formatSize(n) {
  if (n < 1024) return `${n} B`;
  const units = ['KiB', 'MiB', 'GiB', 'TiB'];
  let v = n;
  let i = -1;
  do {
    v /= 1024;
    i++;
  } while (v >= 1024 && i < units.length - 1);
  return `${v.toFixed(v < 10 ? 1 : 0)} ${units[i]}`;
}
