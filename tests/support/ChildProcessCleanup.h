#pragma once

// Every process a test program starts ends with the test program: the D-Bus daemons, keyrings, Node peers,
// fake daemons and app binaries the tests start, and whatever those start in turn.
//
// Contract: call endChildProcessesWithThisProcess() first thing in main(), while the program has one thread
// and no child. From then on this process adopts every process descended from it whose parent ends before it
// does (a child subreaper), so the whole tree stays reachable, also processes that left our process group
// (the daemon supervisor gives its daemon a group of its own). The tree is ended, each process asked with
// SIGTERM and then killed with SIGKILL after a short grace, when the program
//  - returns from main() or calls exit(), failing tests included;
//  - is asked to stop (SIGTERM, SIGINT, SIGHUP, SIGQUIT) or crashes (SIGABRT, SIGSEGV, SIGBUS, SIGFPE,
//    SIGILL; a sanitizer's report in a sanitizer build);
//  - runs longer than the seconds in VANTOR_TEST_TIMEOUT, when set: it then says so on standard error and
//    ends by SIGALRM, before CTest's own time-out would kill it without a word and leave the tree behind.
// The one way out it cannot see is SIGKILL; CTest sends it on its own time-out, which is why the watchdog
// above comes first.
//
// Failure policy: best effort, never a test failure of its own; a process that survives SIGKILL (stopped in
// the kernel) is left. Everything on the signal path is async-signal-safe (plain system calls, no
// allocation).

namespace VantorTest {

void endChildProcessesWithThisProcess();

// Ends every descendant of this process now, as described above. Safe to call from a signal handler.
void endDescendantProcesses();

// Whether the process runs: it exists and is not a zombie waiting for its parent.
bool processRuns(long pid);

} // namespace VantorTest
