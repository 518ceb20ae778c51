// The names of the waiting side's types, for headers that hold them only by pointer.
#pragma once

namespace rorara::agent::procwait {

class PipeReader;
class Waiter;

}  // namespace rorara::agent::procwait
