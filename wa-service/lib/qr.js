'use strict';
// Turns the text of a WhatsApp Web QR code into the image the desktop shows.

const QRCode = require('qrcode');

// A "data:image/png;base64,..." text of the QR code for `text`.
function qrImageFor(text) {
  return QRCode.toDataURL(text, { errorCorrectionLevel: 'M', margin: 2, width: 320 });
}

module.exports = { qrImageFor };
