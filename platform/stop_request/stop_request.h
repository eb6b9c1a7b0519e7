#pragma once
// Lets long work notice that the service was asked to stop, from any thread,
// before the event loop has read the signal: a stop must end a conversion, an
// import or the claiming of faxes within seconds, not after it.

namespace telquin {

// True once a stop was asked for: SIGTERM or SIGINT waits for the process
// (the control signals are blocked in every thread and read by the loop), or
// RaiseStopRequest() was called. Cheap enough to ask once per page or block.
bool StopRequested();

// Marks a stop as asked for; the service host calls it for each Stop it
// takes in, because reading the signal takes it off the pending set.
void RaiseStopRequest();

// How many stops were asked for: those raised, and each SIGTERM or SIGINT
// waiting now, which this call takes off the pending set so that it counts
// once. Only for after the event loop has ended (it would take the loop's
// signals): a second stop while the calls of the first finish hangs them up.
int StopsAsked();

// For tests and for a host that starts again in the same process.
void ClearStopRequest();

}  // namespace telquin
