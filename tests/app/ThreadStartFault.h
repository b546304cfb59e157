#pragma once

namespace tavi {

// pthread_create as this test program sees it: the real one, except that
// the N-th call after failNextThreadStart(N) fails with EAGAIN, as when the
// system is out of threads or memory for their stacks.
namespace threadfault {

// Arms the fault: the n-th pthread_create from now on fails (n >= 1).
void failThreadStart(int n);
// Disarms it.
void reset();
// Calls of pthread_create since the last arming or reset.
int calls();

} // namespace threadfault

} // namespace tavi
