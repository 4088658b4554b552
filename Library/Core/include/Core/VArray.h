#pragma once
// The library's growable array. Elements are stored by value in a block of constructed elements; an array of
// pointers does not own what they point to. Growth doubles the larger of the capacity and the needed size.

#include <algorithm>
#include <cstddef>

template <class T>
class VArray
{
public:
    // An index at or above the count; one class per element type.
    class OutOfRange
    {
    };

    explicit VArray(size_t initialSize = 3)
        : m_capacity(initialSize), m_count(0), m_elements(nullptr), m_growthFactor(2), m_growthIncrement(0)
    {
        if (initialSize != 0)
            Grow(initialSize);
    }

    VArray(const VArray&) = delete;
    VArray& operator=(const VArray&) = delete;

    ~VArray()
    {
        delete[] m_elements;
    }

    size_t GetCount() const
    {
        return m_count;
    }

    size_t GetSize() const
    {
        return m_count;
    }

    size_t GetCapacity() const
    {
        return m_capacity;
    }

    // Returns the new element's index.
    size_t Add(const T& element)
    {
        if (m_count + 1 > m_capacity)
        {
            // The element may live in this very array: keep a copy across the reallocation.
            const T copy(element);
            Grow(m_count + 1);
            m_elements[m_count] = copy;
        }
        else
            m_elements[m_count] = element;
        return m_count++;
    }

    T& GetAt(size_t index)
    {
        if (index >= m_count)
            throw OutOfRange();
        return m_elements[index];
    }

    const T& GetAt(size_t index) const
    {
        if (index >= m_count)
            throw OutOfRange();
        return m_elements[index];
    }

    T& operator[](size_t index)
    {
        return GetAt(index);
    }

    const T& operator[](size_t index) const
    {
        return GetAt(index);
    }

    // The vacated last slot keeps its old value until it is reused or freed.
    void RemoveAt(size_t index)
    {
        if (index >= m_count)
            throw OutOfRange();
        for (size_t i = index + 1; i < m_count; ++i)
            m_elements[i - 1] = m_elements[i];
        --m_count;
    }

    void InsertAt(size_t index, size_t count, const T& value)
    {
        if (index > m_count)
            throw OutOfRange();
        const T copy(value);
        if (m_count + count > m_capacity)
            SetCapacity(std::max(m_count + count, m_capacity * m_growthFactor + m_growthIncrement));
        for (size_t i = m_count; i > index; --i)
            m_elements[i - 1 + count] = m_elements[i - 1];
        for (size_t i = 0; i < count; ++i)
            m_elements[index + i] = copy;
        m_count += count;
    }

    void RemoveAll()
    {
        delete[] m_elements;
        m_elements = nullptr;
        m_capacity = 0;
        m_count = 0;
    }

    void Grow(size_t needed)
    {
        SetCapacity(std::max(m_capacity, needed) * m_growthFactor + m_growthIncrement);
    }

    void SetCapacity(size_t capacity)
    {
        T* elements = new T[capacity];
        for (size_t i = 0; i < m_count && i < capacity; ++i)
            elements[i] = m_elements[i];
        delete[] m_elements;
        m_elements = elements;
        m_capacity = capacity;
        m_count = std::min(m_count, capacity);
    }

protected:
    // For the value arrays that choose to be copyable and comparable element by element.
    void CopyElementsFrom(const VArray& other)
    {
        if (this == &other)
            return;
        RemoveAll();
        for (size_t i = 0; i < other.GetCount(); ++i)
            Add(other.GetAt(i));
    }

    bool ElementsDiffer(const VArray& other) const
    {
        if (GetCount() != other.GetCount())
            return true;
        for (size_t i = 0; i < GetCount(); ++i)
            if (GetAt(i) != other.GetAt(i))
                return true;
        return false;
    }

private:
    size_t m_capacity;
    size_t m_count;
    T* m_elements;
    size_t m_growthFactor;
    size_t m_growthIncrement;
};
