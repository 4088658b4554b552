#pragma once
// The account information of one logon: the account's SIDs, its account record and its group memberships.
// IUserInfo is what the logon and the token builder read; UserInfoImpl gathers it from this machine's account
// database for a local account, and from a controller of the account's domain otherwise.

#include "Core/VSid.h"
#include "Core/VUnicodeString.h"

#include "Win32/Authz.h"
#include "Win32/NetApi.h"
#include "Win32/Types.h"

#include <vector>

class IUserInfo
{
public:
    virtual ~IUserInfo() = default;
    virtual DWORD GetSessionNumber() const = 0;
    // The user name without domain.
    virtual VUnicodeString GetUserName() const = 0;
    // The qualified name: user@domain for a name given in that form, else domain\user (the user alone without
    // domain).
    virtual VUnicodeString GetAccountName() const = 0;
    virtual AUTHZ_CLIENT_CONTEXT_HANDLE GetAuthzContext() const = 0;
    virtual PSID GetDomainSid() const = 0;
    virtual VUnicodeString GetDomainName() const = 0;
    virtual PSID GetUserSid() const = 0;
    virtual PSID GetPrimaryGroupSid() const = 0;
    virtual VUnicodeString GetLogonServer() const = 0;
    virtual VUnicodeString GetWorkstations() const = 0;
    virtual DWORD GetAccountExpires() const = 0;
    // 21 bytes, or null.
    virtual const BYTE* GetLogonHours() const = 0;
    virtual USHORT GetLogonCount() const = 0;
    virtual USHORT GetBadPasswordCount() const = 0;
    virtual DWORD GetLastLogon() const = 0;
    virtual VUnicodeString GetLogonScript() const = 0;
    virtual VUnicodeString GetFullName() const = 0;
    virtual VUnicodeString GetProfilePath() const = 0;
    virtual VUnicodeString GetHomeDirectoryDrive() const = 0;
    virtual VUnicodeString GetHomeDirectory() const = 0;
    virtual DWORD GetFlags() const = 0;
};

class UserInfoImpl : public IUserInfo
{
public:
    UserInfoImpl();
    ~UserInfoImpl() override;
    UserInfoImpl(const UserInfoImpl&) = delete;
    UserInfoImpl& operator=(const UserInfoImpl&) = delete;

    // A plain name resolved to its account: 0, MSG_LSA_USER_NOT_FOUND or MSG_LSA_DOMAIN_NOT_FOUND.
    DWORD LookupName(const VUnicodeString& name);
    // The record's name and SID: the SID must be valid, exactly the bytes given and the named account's SID;
    // otherwise MSG_LSA_USER_NOT_FOUND (the names are kept either way).
    DWORD SetSid(const VUnicodeString& name, const BYTE* sid, DWORD length);
    void SetSessionNumber(DWORD session) { m_session = session; }
    // Reads the account record and opens the group context: 0, or the sub-status of the refusal.
    DWORD Load();

    DWORD GetSessionNumber() const override { return m_session; }
    VUnicodeString GetUserName() const override { return m_user; }
    VUnicodeString GetAccountName() const override;
    AUTHZ_CLIENT_CONTEXT_HANDLE GetAuthzContext() const override { return m_context; }
    PSID GetDomainSid() const override { return m_domainSid.Get(); }
    VUnicodeString GetDomainName() const override { return m_domain; }
    PSID GetUserSid() const override { return m_userSid.Get(); }
    PSID GetPrimaryGroupSid() const override { return m_primaryGroupSid.Get(); }
    VUnicodeString GetLogonServer() const override { return m_controller.IsEmpty() ? m_computerName : m_controller; }
    VUnicodeString GetWorkstations() const override { return Text(m_record ? m_record->usri3_workstations : nullptr); }
    DWORD GetAccountExpires() const override { return m_record ? m_record->usri3_acct_expires : TIMEQ_FOREVER; }
    const BYTE* GetLogonHours() const override { return m_record ? m_record->usri3_logon_hours : nullptr; }
    USHORT GetLogonCount() const override { return m_record ? LOWORD(m_record->usri3_num_logons) : 0; }
    USHORT GetBadPasswordCount() const override { return m_record ? LOWORD(m_record->usri3_bad_pw_count) : 0; }
    DWORD GetLastLogon() const override { return m_record ? m_record->usri3_last_logon : 0; }
    VUnicodeString GetLogonScript() const override { return Text(m_record ? m_record->usri3_script_path : nullptr); }
    VUnicodeString GetFullName() const override { return Text(m_record ? m_record->usri3_full_name : nullptr); }
    VUnicodeString GetProfilePath() const override { return Text(m_record ? m_record->usri3_profile : nullptr); }
    VUnicodeString GetHomeDirectoryDrive() const override
    {
        return Text(m_record ? m_record->usri3_home_dir_drive : nullptr);
    }
    VUnicodeString GetHomeDirectory() const override { return Text(m_record ? m_record->usri3_home_dir : nullptr); }
    DWORD GetFlags() const override { return m_record ? m_record->usri3_flags : 0; }

private:
    static VUnicodeString Text(const WCHAR* text) { return VUnicodeString(text != nullptr ? text : u""); }
    void SplitAccountName(const VUnicodeString& name);
    // Stores a controller of the user's domain: 0, or the error of the search.
    DWORD FindDomainController();
    // Finds a controller and says which one the record is read on; false when none was found.
    bool UseDomainController();
    NET_API_STATUS ReadRecord(LPBYTE* record) const;

    AUTHZ_CLIENT_CONTEXT_HANDLE m_context = nullptr;
    VUnicodeString m_user;
    VUnicodeString m_domain;
    DWORD m_nameFlags = DS_IS_FLAT_NAME;
    DWORD m_session = 0;
    USER_INFO_3* m_record = nullptr;
    VSid m_domainSid;
    VSid m_userSid;
    VSid m_primaryGroupSid;
    VUnicodeString m_computerName;
    // The controller the record is read on; empty for a local read.
    VUnicodeString m_controller;
    int m_controllerTries = 10;
};
