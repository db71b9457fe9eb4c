#pragma once
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace kestrova::testing {

// Sets TZ for the life of the object (POSIX zone strings need no tz database).
class ScopedTz {
public:
    explicit ScopedTz(const char* tz) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~ScopedTz() {
        if (old_)
            ::setenv("TZ", old_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    std::optional<std::string> old_;
};

}  // namespace kestrova::testing
