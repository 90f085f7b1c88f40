// DRIVERSDK_HOT marks a function on the path of an idle loop's pass: the
// wait for the next tick, the lookup, its reply. GCC and Clang place such
// functions side by side in the text of the binary. A pass that follows a
// long wait finds its code gone from the caches and the TLB, and then pays
// for every page it touches; with its functions together it touches a few
// pages instead of one or two per function.
#pragma once

#define DRIVERSDK_HOT [[gnu::hot]]

// DRIVERSDK_COLD marks a function that the pass of a loop in its steady state
// never calls (an error's text, a new connection): its code and the branches
// that lead to it are placed apart, so that the hot functions stay small.
#define DRIVERSDK_COLD [[gnu::cold]]
