#pragma once
// Kernel objects that stand for a plain Linux descriptor: anonymous pipe ends and the standard streams.

#include "KernelObject.h"

namespace Platform
{
class DescriptorObject : public KernelObject
{
public:
    // With owns false the descriptor stays open when the object goes (the process's standard streams).
    DescriptorObject(int fd, bool owns) : m_fd(fd), m_owns(owns) {}
    int IoDescriptor() const override { return m_fd; }

protected:
    ~DescriptorObject() override;

private:
    const int m_fd;
    const bool m_owns;
};

// The descriptor behind a handle, or -1 (with ERROR_INVALID_HANDLE) when it has none.
int DescriptorFromHandle(HANDLE handle);
}
