// Node's own crypto on the other side of the link's cipher, so the C++ code is
// checked against an independent implementation. Prints one result line.
//
//   keys <key-hex>                       room, mac key, phone key (hex, one per line)
//   seal <key-hex> <role> <json>         a frame (hex) sealed from <role>
//   open <key-hex> <role> <frame-hex>    the plaintext of a frame sealed from <role>
//   pairkey <private-hex> <public-hex> <salt-hex>   the pair key (hex)
'use strict';
const crypto = require('crypto');

const roomLabel = 'tovrin link room v1 id';
const senderLabel = 'tovrin link sender ';
const pairingLabel = 'tovrin link pair key v1.0';

const hex = (s) => Buffer.from(s, 'hex');
const room = (key) => crypto.createHmac('sha256', key).update(roomLabel).digest('hex');
const directionKey = (key, role) =>
  Buffer.from(crypto.hkdfSync('sha256', key, Buffer.alloc(0), Buffer.from(senderLabel + role), 32));

const [command, ...args] = process.argv.slice(2);
switch (command) {
  case 'keys': {
    const key = hex(args[0]);
    console.log([room(key), directionKey(key, 'mac').toString('hex'), directionKey(key, 'phone').toString('hex')].join('\n'));
    break;
  }
  case 'seal': {
    const nonce = crypto.randomBytes(12);
    const cipher = crypto.createCipheriv('aes-256-gcm', directionKey(hex(args[0]), args[1]), nonce);
    const body = Buffer.concat([cipher.update(Buffer.from(args[2], 'utf8')), cipher.final()]);
    console.log(Buffer.concat([nonce, body, cipher.getAuthTag()]).toString('hex'));
    break;
  }
  case 'open': {
    const frame = hex(args[2]);
    const decipher = crypto.createDecipheriv('aes-256-gcm', directionKey(hex(args[0]), args[1]), frame.subarray(0, 12));
    decipher.setAuthTag(frame.subarray(frame.length - 16));
    console.log(Buffer.concat([decipher.update(frame.subarray(12, frame.length - 16)), decipher.final()]).toString('utf8'));
    break;
  }
  case 'pairkey': {
    const privateKey = crypto.createPrivateKey({
      key: Buffer.concat([hex('302e020100300506032b656e04220420'), hex(args[0])]), format: 'der', type: 'pkcs8' });
    const publicKey = crypto.createPublicKey({
      key: Buffer.concat([hex('302a300506032b656e032100'), hex(args[1])]), format: 'der', type: 'spki' });
    const shared = crypto.diffieHellman({ privateKey, publicKey });
    console.log(Buffer.from(crypto.hkdfSync('sha256', shared, hex(args[2]), Buffer.from(pairingLabel), 32)).toString('hex'));
    break;
  }
  default:
    console.error('unknown command');
    process.exit(2);
}
