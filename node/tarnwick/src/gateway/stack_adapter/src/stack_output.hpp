#pragma once
// Packets a stack emits wait until the job of the library that made them ends, then go to the stack's owner
// together: one wake-up of the owner per job instead of one per packet (each wake-up of a sleeping thread costs
// more than the stack's work on a packet).

namespace tarnwick::gateway::detail {

struct StackCore;

// In jobs only. Holds `core`'s waiting packets until the next flush.
void note_pending_output(StackCore* core);
// In jobs only: hands every stack's waiting packets to its owner's queue (packets that find it full are
// dropped and counted; TCP sends them again).
void flush_stack_output();
// In jobs only: `core`'s waiting packets now, and forgets it (before it is destroyed).
void flush_and_forget_output(StackCore* core);

}  // namespace tarnwick::gateway::detail
