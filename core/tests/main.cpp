// The tests' entry: GoogleTest's, with a time limit on every test. A test
// still running after kTimeLimit prints its name and ends the program, so
// that a hang fails the run by name within minutes, whether CTest, an
// emulator or a shell runs the program.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace {

// The slowest test takes about 20 s natively, several times that under the
// sanitizers or an emulated processor.
constexpr std::chrono::seconds kTimeLimit{300};

class TimeLimit final : public testing::EmptyTestEventListener {
public:
    TimeLimit() : watcher_([this] { watch(); }) {}
    ~TimeLimit() override {
        {
            const std::lock_guard lock(mutex_);
            done_ = true;
        }
        changed_.notify_all();
        watcher_.join();
    }
    void OnTestStart(const testing::TestInfo& test) override {
        {
            const std::lock_guard lock(mutex_);
            name_ = std::string(test.test_suite_name()) + "." + test.name();
            deadline_ = Clock::now() + kTimeLimit;
            running_ = true;
        }
        changed_.notify_all();
    }
    void OnTestEnd(const testing::TestInfo&) override {
        {
            const std::lock_guard lock(mutex_);
            running_ = false;
        }
        changed_.notify_all();
    }

private:
    using Clock = std::chrono::steady_clock;

    void watch() {
        std::unique_lock lock(mutex_);
        while (!done_) {
            if (!running_) {
                changed_.wait(lock);
            } else if (Clock::now() < deadline_) {
                changed_.wait_until(lock, deadline_);
            } else {
                std::fprintf(stderr, "\n[ TIMEOUT  ] %s still running after %lld s\n", name_.c_str(),
                             static_cast<long long>(kTimeLimit.count()));
                std::fflush(stderr);
                std::_Exit(1);
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::string name_;
    Clock::time_point deadline_;
    bool running_ = false, done_ = false;
    std::thread watcher_;  // last: starts once the rest is made
};

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    testing::TestEventListeners& listeners = testing::UnitTest::GetInstance()->listeners();
    TimeLimit limit;
    listeners.Append(&limit);
    const int status = RUN_ALL_TESTS();
    listeners.Release(&limit);
    return status;
}
