"use strict";
// The baseline of the realtime benchmark: the npm socket.io-client (its parser decodes each packet with
// JSON.parse) connected to the fake relay, counting "update" events. Driven over stdin, one JSON line each:
//   {"expect": N}  reset the count; answered by {"event": "expecting"}
// Reports on stdout: {"event": "connected", "sid": ...}, and {"event": "received", "count": N, "end": NS,
// "cpuNs": CPU} when the N-th event arrived (end: the monotonic clock in nanoseconds, as text; cpuNs: the
// process's CPU time since "expect").
// Arguments: the relay's base URL and the Socket.IO path.

const readline = require("readline");
const { io } = require("socket.io-client");

const [url, path] = process.argv.slice(2);
const socket = io(url, { path, transports: ["websocket"], reconnection: false });

function report(event, fields = {}) {
    process.stdout.write(JSON.stringify({ event, ...fields }) + "\n");
}

let expected = 0;
let count = 0;
let checksum = 0;
let cpuAtStart = null;
socket.on("connect", () => report("connected", { sid: socket.id }));
socket.on("connect_error", (error) => report("error", { message: error.message }));
socket.on("update", (payload) => {
    // Touch the decoded payload, as a consumer would.
    checksum += payload.seq + payload.body.message.seq;
    if (++count === expected) {
        const end = process.hrtime.bigint().toString();
        const cpu = process.cpuUsage(cpuAtStart);
        report("received", { count, checksum, end, cpuNs: (cpu.user + cpu.system) * 1000 });
    }
});

const lines = readline.createInterface({ input: process.stdin });
lines.on("line", (line) => {
    const command = JSON.parse(line);
    expected = command.expect;
    count = 0;
    cpuAtStart = process.cpuUsage();
    report("expecting");
});
lines.on("close", () => process.exit(0));
