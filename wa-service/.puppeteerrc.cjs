// The service drives the system's Chromium, Chrome or Edge; puppeteer must
// never fetch a browser of its own when dependencies are installed.
module.exports = { skipDownload: true };
