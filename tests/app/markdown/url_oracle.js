// How node's WHATWG URL parser reads each text: reads a JSON array of strings from the file
// named by the first argument and prints a JSON array with, for each text, null when
// `new URL(text)` throws, otherwise the parts the link check compares.
'use strict';

const fs = require('fs');

const texts = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const parsed = texts.map((text) => {
  let url;
  try {
    url = new URL(text);
  } catch (e) {
    return null;
  }
  return {
    protocol: url.protocol,
    username: url.username,
    password: url.password,
    // "hostname" is empty both for no host and for an empty host; the serialisation tells
    // them apart: only a URL with a host is written with "//" after the scheme.
    has_host: url.href.startsWith(url.protocol + '//'),
    hostname: url.hostname,
    port: url.port,
    pathname: url.pathname,
  };
});
process.stdout.write(JSON.stringify(parsed));
