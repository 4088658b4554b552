#pragma once
// The contract of every setting: a named, typed, persistent value under a configuration key, with its
// modified flag, conditional save, comparison with the last stored state, commit and revert; and the storage
// kinds that fix how a value is stored (a DWORD, a string, a list of strings).

#include "Core/VProfileStore.h"
#include "Core/VString.h"
#include "Core/VStringArray.h"
#include "Core/VUnicodeString.h"

#include "IO/VReportMessageParams.h"

#include "Win32/OleAuto.h"

// The value archive through which an outside reader or writer of configurations moves settings.
class IProfileValueArchive
{
public:
    virtual bool PutDword(DWORD value, IReportMessageParams* error) = 0;
    virtual bool PutString(const VUnicodeString& value, IReportMessageParams* error) = 0;
    virtual bool PutStringList(const VStringArray& value, IReportMessageParams* error) = 0;
    virtual bool GetDword(DWORD& value, IReportMessageParams* error) = 0;
    virtual bool GetString(VUnicodeString& value, IReportMessageParams* error) = 0;
    virtual bool GetStringList(VStringArray& value, IReportMessageParams* error) = 0;

protected:
    ~IProfileValueArchive() = default;
};

// The reader of text configuration lines behind ParseTextValue.
class IProfileTextReader
{
public:
    virtual bool ReadList(VStringArray& list, const VString& text, IReportMessageParams* error, bool flag) = 0;
    virtual bool ReadString(VString& value, const VString& text, IReportMessageParams* error, bool flag) = 0;
    virtual bool ReadList(VStringArray& list, const VString& text, IReportMessageParams* error) = 0;
    virtual bool ReadBool(BYTE& value, const VString& text, IReportMessageParams* error) = 0;
    virtual bool ReadDuration(int& value, const VString& text, IReportMessageParams* error) = 0;
    virtual const VUnicodeString& GetFileName() = 0;
    virtual int GetLineNumber() = 0;

protected:
    ~IProfileTextReader() = default;
};

class VProfileData
{
public:
    VProfileData();
    // A copy shares the name and copies the flag.
    VProfileData(const VProfileData& other);
    // Assignment takes the name only.
    VProfileData& operator=(const VProfileData& other);
    virtual ~VProfileData();

    virtual bool ParseTextValue(const VString& text, IProfileTextReader* reader, IReportMessageParams* error);
    // Writes when force, the modified flag, or a value that differs from the saved copy says so. False when the
    // write failed: the saved copy and the flag then stay, so that the change still shows and the next save
    // writes it again.
    virtual bool Save(VProfileKey* key, bool force) = 0;
    virtual bool IsChanged() const = 0;
    virtual void Commit() = 0;
    virtual void Revert() = 0;
    virtual void CopyFrom(const VProfileData& other) = 0;
    // A save that the store did not apply after all (a batch it dropped): the saved copy and the modified flag go
    // back to those of `before`, a copy of this setting made before the save, so that the change still shows and
    // the next save writes it. The value stays.
    virtual void UndoSave(const VProfileData& before);
    virtual VProfileData* GetValueObject(void* argument) = 0;
    // The value given by pointer and size (one string, or a whole list) to and from a VARIANT or an archive; the
    // Get/Set/WriteTo/ReadFrom forms apply them to the setting's own value.
    virtual bool ValueToVariant(VARIANT* out, const void* value, size_t size, IReportMessageParams* error);
    virtual bool WriteValueTo(IProfileValueArchive* archive, const void* value, size_t size,
                              IReportMessageParams* error);
    virtual bool GetVariant(VARIANT* out, IReportMessageParams* error);
    virtual bool WriteTo(IProfileValueArchive* archive, IReportMessageParams* error);
    virtual bool VariantToValue(const VARIANT* in, void* value, size_t size, IReportMessageParams* error);
    virtual bool ReadValueFrom(IProfileValueArchive* archive, void* value, size_t size, IReportMessageParams* error);
    virtual bool SetVariant(const VARIANT* in, IReportMessageParams* error);
    virtual bool ReadFrom(IProfileValueArchive* archive, IReportMessageParams* error);
    virtual bool IsModified() const;

    void SetName(const WCHAR* name) { m_name = name != nullptr ? name : u""; }
    const VUnicodeString& GetName() const { return m_name; }
    void SetModified(bool modified) { m_modified = modified ? 1 : 0; }

protected:
    // 0xE104006A with the value name: the kind cannot move its value this way.
    bool ReportValueNotSupported(IReportMessageParams* error) const;
    bool ReportNotSupported(IReportMessageParams* error) const;
    // 0xE104006B with the value name: the VARIANT does not convert.
    bool ReportInvalidValue(IReportMessageParams* error) const;

private:
    VUnicodeString m_name;
    BYTE m_modified;
};

// The kinds' writers clear the modified flag only when the write succeeded: a failed write leaves the setting
// marked, so that the next save tries again, and the result tells the caller.
class VProfileDword : public VProfileData
{
public:
    bool ReadKeyValue(VProfileKey* key, const WCHAR* name, DWORD* value);
    bool WriteKeyValue(VProfileKey* key, const WCHAR* name, DWORD value);
};

class VProfileSz : public VProfileData
{
public:
    // The reader's string, or the text itself where the reader misses a list's opening brace.
    bool ParseTextValue(VUnicodeString& value, const VString& text, IProfileTextReader* reader,
                        IReportMessageParams* error);
    // A VT_BSTR copy of the string.
    bool ValueToVariant(VARIANT* out, const void* value, size_t size, IReportMessageParams* error) override;
    bool WriteValueTo(IProfileValueArchive* archive, const void* value, size_t size,
                      IReportMessageParams* error) override;
    // Any VARIANT that converts to text.
    bool VariantToValue(const VARIANT* in, void* value, size_t size, IReportMessageParams* error) override;
    bool ReadValueFrom(IProfileValueArchive* archive, void* value, size_t size, IReportMessageParams* error) override;
    // A REG_EXPAND_SZ value comes back expanded.
    virtual bool ReadKeyValue(VProfileKey* key, const WCHAR* name, VUnicodeString* value, size_t size);
    virtual bool WriteKeyValue(VProfileKey* key, const WCHAR* name, const VUnicodeString* value, size_t size);
};

class VProfileMultiSz : public VProfileData
{
public:
    VProfileMultiSz();
    void ClearListFlag() { m_listFlag = 0; }
    bool ParseTextValue(VStringArray& list, const VString& text, IProfileTextReader* reader,
                        IReportMessageParams* error);
    // A VT_ARRAY|VT_VARIANT (also by reference) whose elements convert to text; an element that does not fails
    // the call and leaves the list.
    bool VariantToValue(const VARIANT* in, void* value, size_t size, IReportMessageParams* error) override;
    bool ReadValueFrom(IProfileValueArchive* archive, void* value, size_t size, IReportMessageParams* error) override;
    // A VT_ARRAY|VT_VARIANT of VT_BSTRs, lower bound 0.
    virtual bool ArrayToVariant(VARIANT* out, const VStringArray* list, size_t size, IReportMessageParams* error);
    virtual bool WriteArrayTo(IProfileValueArchive* archive, const VStringArray* list, size_t size,
                              IReportMessageParams* error);
    bool ReadKeyValue(VProfileKey* key, const WCHAR* name, VStringArray* list);
    bool WriteKeyValue(VProfileKey* key, const WCHAR* name, const VStringArray& list);

private:
    BYTE m_listFlag;
};
