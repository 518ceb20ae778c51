// The name of a process group, for headers that hold one only by pointer.
#pragma once

namespace rorara::agent::procgroup {

class Group;

}  // namespace rorara::agent::procgroup
