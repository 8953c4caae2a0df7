#!/usr/bin/env node
// Plays the user's browser in the browser sign-in: opens the given URL in headless Chromium (the
// identity provider's sign-out page, which continues to the authorization page), enters the second
// factor, and lets the redirect reach the program's loopback port. Prints one JSON line:
//   {"finalOrigin", "finalText", "visited": [<origin + path of every page shown>]}
// and exits 0 once the loopback page is shown; any failure exits 1 with the reason on stderr.
//
// usage: node mfa_sign_in.js <url> --passcode <code> --spki <base64 SHA-256 of the server key>
//                            [--screenshot <png>] [--timeout-ms <ms>]
'use strict';

const fs = require('fs');
const os = require('os');
const path = require('path');
const { chromium } = require('playwright-core');

function parseArguments(argv) {
  const options = { timeoutMs: 60000 };
  const rest = [];
  for (let i = 0; i < argv.length; ++i) {
    const name = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) throw new Error(`${name} needs a value`);
      return argv[++i];
    };
    if (name === '--passcode') options.passcode = value();
    else if (name === '--spki') options.spki = value();
    else if (name === '--screenshot') options.screenshot = value();
    else if (name === '--timeout-ms') options.timeoutMs = Number(value());
    else rest.push(name);
  }
  if (rest.length !== 1) throw new Error('exactly one URL is needed');
  if (!options.passcode || !options.spki) throw new Error('--passcode and --spki are needed');
  options.url = rest[0];
  return options;
}

async function main() {
  const options = parseArguments(process.argv.slice(2));
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'caldrix-chromium-'));
  let context;
  try {
    context = await chromium.launchPersistentContext(userDataDir, {
      executablePath: '/usr/bin/chromium',
      headless: true,
      timeout: options.timeoutMs,
      args: [
        '--headless',
        '--no-sandbox',
        '--disable-gpu',
        '--disable-quic',
        '--no-first-run',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
        // Trust exactly the substitute service's key; every other certificate is still checked.
        `--ignore-certificate-errors-spki-list=${options.spki}`,
      ],
    });
    const page = context.pages()[0] || (await context.newPage());
    page.setDefaultTimeout(options.timeoutMs);
    const visited = [];
    page.on('framenavigated', (frame) => {
      if (frame !== page.mainFrame()) return;
      const url = new URL(frame.url());
      visited.push(url.origin + url.pathname);
    });

    await page.goto(options.url);
    await page.waitForSelector('#mfa-form');
    await page.fill('#passcode', options.passcode);
    await Promise.all([
      page.waitForURL((url) => url.protocol === 'http:' && url.hostname === 'localhost'),
      page.click('#verify-button'),
    ]);
    await page.waitForLoadState('load');
    const finalText = (await page.textContent('body')).trim();
    if (options.screenshot) await page.screenshot({ path: options.screenshot });
    const finalUrl = new URL(page.url());
    process.stdout.write(JSON.stringify({ finalOrigin: finalUrl.origin, finalText, visited }) + '\n');
  } finally {
    if (context) await context.close();
    fs.rmSync(userDataDir, { recursive: true, force: true });
  }
}

main().catch((error) => {
  process.stderr.write(`${error && error.stack ? error.stack : error}\n`);
  process.exit(1);
});
