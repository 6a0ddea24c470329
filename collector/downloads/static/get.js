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

// An iPad asks for the desktop page with a Mac's User-Agent: its touch screen tells it apart, and
// it is told to open the page on the computer to be checked instead of being shown the Mac's steps.
function tellTabletApart() {
  const notice = document.getElementById('device-notice');
  if (notice && notice.hidden && navigator.maxTouchPoints > 0
      && /Macintosh/.test(navigator.userAgent)) {
    notice.hidden = false;
    const steps = document.getElementById('steps');
    if (steps) {
      steps.hidden = true;
    }
  }
}

document.addEventListener('DOMContentLoaded', () => {
  tellTabletApart();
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
