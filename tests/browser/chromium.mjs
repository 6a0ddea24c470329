// Debian's headless Chromium with a profile of its own in `profileDir`, downloads accepted; every
// dialog is recorded in `dialogs` and dismissed, every uncaught page error kept in `pageErrors`.
// Resolves to { context, page }.
import { chromium } from 'playwright-core';

export async function openChromium(profileDir, dialogs, pageErrors) {
  const context = await chromium.launchPersistentContext(profileDir, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--no-first-run'],
    acceptDownloads: true,
    viewport: { width: 1280, height: 900 },
  });
  const page = context.pages()[0] ?? await context.newPage();
  page.on('dialog', async (dialog) => {
    dialogs.push(dialog.message());
    await dialog.dismiss();
  });
  page.on('pageerror', (error) => pageErrors.push(String(error)));
  return { context, page };
}
