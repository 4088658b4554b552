#pragma once
// Brings this process's visible top-level window of a title to the front: what a GUI program that runs once per
// machine does when a later start asks it to (VRaiseWindowServer calls it on its own thread).

#include <string>

// Runs on the user-interface thread; another thread waits for it a few seconds at most, so that a program ending
// its event loop never leaves the caller waiting. True when such a window was raised.
bool RaiseTopLevelWindow(const std::u16string& title);
