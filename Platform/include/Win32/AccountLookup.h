#pragma once
// The account database asked once for a stretch of one thread's work.

namespace Platform
{
// While a scope lasts, the calling thread asks the account database each question once: a look-up it repeats (an
// account by name or by id, a shadow entry that was found, an account's groups, a group by name or by id, the
// setting that names the administrators' group) is answered as the first one was, whichever call asks it (the
// name and SID translations, the logons, the tokens). One logon asks about its account from many places (the
// name's translation, the package's record, the PAM logon, the tokens), and each would otherwise go to the name
// service again. Nothing is kept once the scope ends, so that the next logon sees every change of accounts,
// passwords, groups and that setting. A scope opened inside another shares the outer one's answers.
class AccountLookupScope
{
public:
    AccountLookupScope();
    ~AccountLookupScope();
    AccountLookupScope(const AccountLookupScope&) = delete;
    AccountLookupScope& operator=(const AccountLookupScope&) = delete;

private:
    bool m_outermost;
};
}
