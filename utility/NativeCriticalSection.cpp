/*
 * Routes enter and leave to a plain or a recursive mutex, chosen once at construction by whether
 * the name is empty.
 */
#include "utility/NativeCriticalSection.h"

namespace TavixUtils {

NativeCriticalSection::NativeCriticalSection(const std::string& name) : name_(name), plain_(name.empty()) {}

NativeCriticalSection::~NativeCriticalSection() = default;

void NativeCriticalSection::enter() {
    if (plain_)
        mutex_.lock();
    else
        recursive_.lock();
}

void NativeCriticalSection::leave() {
    if (plain_)
        mutex_.unlock();
    else
        recursive_.unlock();
}

} // namespace TavixUtils
