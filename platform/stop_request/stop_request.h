#pragma once
// Lets long work notice that the service was asked to stop, from any thread,
// before the event loop has read the signal: a stop must end a conversion, an
// import or a call within seconds, not after it.

namespace telquin {

// True once a stop was asked for: SIGTERM or SIGINT waits for the process
// (the control signals are blocked in every thread and read by the loop), or
// RaiseStopRequest() was called. Cheap enough to ask once per page or block.
bool StopRequested();

// Marks the stop as asked for; the service host calls it when Stop is raised,
// because reading the signal takes it off the pending set.
void RaiseStopRequest();

// For tests and for a host that starts again in the same process.
void ClearStopRequest();

}  // namespace telquin
