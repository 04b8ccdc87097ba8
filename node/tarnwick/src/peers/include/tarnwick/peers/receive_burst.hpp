#pragma once
// A connection's receive loop hands its packets to the plain receive steps one at a time and knows, for each,
// whether another one is right behind it (a burst read from the stream in one go). A step may hold its work for
// the rest of such a burst and do it once for all of its packets (a user-space stack runs one job for the burst
// instead of one per packet): the loop runs what was held after the burst's last packet, and before it waits for
// anything, so held work never waits on the network.
//
// Threads: per thread. The loop sets the mark only around plain calls, so nothing is held across a wait.

namespace tarnwick::peers {

class ReceiveBurst {
 public:
  // Inside a plain receive step: whether the loop has another packet right behind this one.
  static bool more_follows();
  // Inside a plain receive step that saw more_follows(): `flush` runs once when the loop ends the burst (however
  // often it was held). Past a few distinct functions, `flush` runs at once.
  static void hold(void (*flush)());
  // The loop's side: runs what was held on this thread, if anything.
  static void end();

  // The loop's side: the packet handled while this lives has (`more`) another right behind it.
  class Packet {
   public:
    explicit Packet(bool more);
    ~Packet();
    Packet(const Packet&) = delete;
    Packet& operator=(const Packet&) = delete;
  };
};

}  // namespace tarnwick::peers
