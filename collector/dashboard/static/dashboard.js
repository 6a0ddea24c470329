// Small conveniences for the dashboard's pages; every page works without them.
'use strict';

document.addEventListener('DOMContentLoaded', () => {
  // A changed choice in the filter applies at once.
  for (const select of document.querySelectorAll('form.filter select.auto-submit')) {
    select.addEventListener('change', () => select.form.requestSubmit());
  }
  // A date range given the wrong way round is swapped before it is sent.
  const filter = document.getElementById('filter');
  if (filter) {
    filter.addEventListener('submit', () => {
      const from = filter.elements.namedItem('from');
      const to = filter.elements.namedItem('to');
      if (from.value && to.value && from.value > to.value) {
        [from.value, to.value] = [to.value, from.value];
      }
    });
  }
});
