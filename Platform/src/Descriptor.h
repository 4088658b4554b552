#pragma once
// Kernel objects that stand for a plain Linux descriptor: the ends of anonymous pipes.

#include "KernelObject.h"

namespace Platform
{
class DescriptorObject : public KernelObject
{
public:
    explicit DescriptorObject(int fd) : m_fd(fd) {}
    int IoDescriptor() const override { return m_fd; }

protected:
    ~DescriptorObject() override;

private:
    const int m_fd;
};

// The descriptor behind a handle, or -1 (with ERROR_INVALID_HANDLE) when it has none.
int DescriptorFromHandle(HANDLE handle);
}
