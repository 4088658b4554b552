#pragma once
// The switch of a list page whose editor window follows the row the user selects: while the page changes the
// selection itself (adding, sorting or deleting rows, storing the editor's record), the editor does not follow.

class SelectionFollowing
{
public:
    bool IsOn() const { return m_on; }

    // Pauses the following for its lifetime; pauses nest.
    class Paused
    {
    public:
        explicit Paused(SelectionFollowing& following) : m_following(following), m_before(following.m_on)
        {
            following.m_on = false;
        }
        ~Paused() { m_following.m_on = m_before; }
        Paused(const Paused&) = delete;
        Paused& operator=(const Paused&) = delete;

    private:
        SelectionFollowing& m_following;
        bool m_before;
    };

private:
    bool m_on = true;
};
