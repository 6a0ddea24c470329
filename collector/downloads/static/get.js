// The download page's copy buttons. Without this script the lines are still there to select.
'use strict';

function copyText(text) {
  if (navigator.clipboard && window.isSecureContext) {
    return navigator.clipboard.writeText(text);
  }
  // Older browsers: copy a selection of the text.
  const area = document.createElement('textarea');
  area.value = text;
  area.setAttribute('readonly', '');
  document.body.appendChild(area);
  area.select();
  const copied = document.execCommand('copy');
  area.remove();
  return copied ? Promise.resolve() : Promise.reject(new Error('copy refused'));
}

document.addEventListener('DOMContentLoaded', () => {
  for (const button of document.querySelectorAll('.copyable button.copy')) {
    const code = button.parentElement.querySelector('code');
    button.hidden = false;
    button.addEventListener('click', () => {
      copyText(code.textContent).then(
        () => { button.textContent = '已复制'; },
        () => { button.textContent = '请手动选中复制'; });
      setTimeout(() => { button.textContent = '复制'; }, 3000);
    });
  }
});
