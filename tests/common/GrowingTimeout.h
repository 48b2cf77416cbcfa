#pragma once

// For a test that shortens a time-out of the product to stay quick: the
// short time-out is meant to catch the program at a point it reaches on a
// quiet machine at once (hung after its first output, stalled on one
// command), and a busy machine may not get there in time. attempt(ms) runs
// the case with that time-out and says whether the program got to that
// point; if not, the case runs again with twice the time-out, until one of
// at least EventWaits::minimumMs was tried. Returns the time-out of the last
// attempt, whose outcome the test then checks.
namespace EventWaits {
template <typename Attempt>
int growingTimeout(int firstMs, Attempt attempt)
{
    int ms = firstMs;
    while (!attempt(ms) && ms < minimumMs) ms *= 2;
    return ms;
}
} // namespace EventWaits
