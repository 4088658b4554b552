#pragma once
// The thread object of the window framework: what a window thread knows of itself, its main window. The
// application object is the program thread's; the layer starts no window threads of its own, so an object
// belongs to the thread that makes it.

class CWnd;

class CWinThread
{
public:
    // Becomes the calling thread's object, in place of any earlier one.
    CWinThread();
    CWinThread(const CWinThread&) = delete;
    CWinThread& operator=(const CWinThread&) = delete;
    // The thread has no object any more when this was its object.
    virtual ~CWinThread();

    // The thread's main window, not owned; null until the program names one.
    CWnd* m_pMainWnd = nullptr;
};

// The calling thread's object; null on a thread that made none.
CWinThread* AfxGetThread();
