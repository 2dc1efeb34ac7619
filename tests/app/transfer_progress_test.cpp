// The timer's transfer and time lines, tick by tick with time under the test's control.
#include <gtest/gtest.h>

#include "app/TransferProgress.h"
#include "common/Encoding.h"

namespace {

// Checks SecondsToText and the two status lines that TTransferProgress::OnTick builds from a
// position, a maximum and a time in seconds. Each test passes that time itself, so no clock is
// read. The table shows that minutes are never carried into hours (3600 s gives 60 minutes) and
// that seconds always take two digits. The progress tests walk a transfer through several stages:
// from idle through its first ten seconds, the counted ticks before a speed appears, a countdown
// held at INT_MAX for a crawling transfer, and a drop in position that restarts the count.
// Expected texts pass through Cp1251 because the outputs are in code page 1251.
TEST(SecondsToText, Table) {
    struct Row {
        int seconds;
        const char* text;
    } rows[] = {{0, "0 мин 00 сек"}, {59, "0 мин 59 сек"}, {60, "1 мин 00 сек"}, {125, "2 мин 05 сек"},
                {3600, "60 мин 00 сек"}};
    for (const Row& row : rows) EXPECT_EQ(Cp1251(row.text), SecondsToText(row.seconds)) << row.seconds;
}

TEST(TransferProgress, IdleThenShortTransfer) {
    TTransferProgress p;
    EXPECT_TRUE(p.OnTick(0, 0, 100).idle);
    for (long long t = 101; t <= 110; ++t) {
        // Each second adds 2048 bytes to a 1 MiB total, so at t = 105 the line reads 10 of 1024
        // kB.
        TTransferProgress::Tick tick = p.OnTick(static_cast<int>(t - 100) * 2048, 1 << 20, t);
        EXPECT_FALSE(tick.idle);
        EXPECT_FALSE(tick.setSb2) << "no time line in the first ten seconds";
        EXPECT_EQ(Cp1251("Загружено ") + std::to_string((t - 100) * 2) + Cp1251(" из 1024 кбайт "), tick.sb1);
    }
    // Back at position zero the progress reads as idle, even though a maximum is still given.
    EXPECT_TRUE(p.OnTick(0, 1 << 20, 111).idle);
}

TEST(TransferProgress, SpeedAndCountdownAfterFortyTwoCountedTicks) {
    TTransferProgress p;
    p.OnTick(0, 0, 0);
    const int max = 100 * 1024 * 1024;
    const int perSecond = 10 * 1024;  // 10 kB/s
    auto at = [&](long long t) { return p.OnTick(static_cast<int>(t) * perSecond, max, t); };
    for (long long t = 1; t <= 10; ++t) at(t);
    for (int n = 1; n <= 21; ++n) {
        TTransferProgress::Tick tick = at(10 + n);
        ASSERT_TRUE(tick.setSb2);
        EXPECT_EQ(Cp1251("Прошло времени ") + SecondsToText(10 + n) + Cp1251(" расчет оставшегося времени..."),
                  tick.sb2)
            << n;
        EXPECT_EQ(std::string::npos, tick.sb1.find(Cp1251("скорость"))) << n;
    }
    // From this tick the speed field appears, first only as a placeholder.
    TTransferProgress::Tick tick = at(32);
    EXPECT_NE(std::string::npos, tick.sb1.find(Cp1251(" скорость ... кбайт/c"))) << tick.sb1;
    for (int n = 2; n <= 21; ++n) at(31 + n);
    tick = at(53);  // the 42nd counted tick: the first real speed
    tick = at(54);
    EXPECT_NE(std::string::npos, tick.sb1.find(Cp1251(" скорость 10,00 кбайт/c"))) << tick.sb1;
    // Worked: 104857600 / 10240 = 10240 seconds for the whole file; less the 53 already done, that
    // leaves 10187 seconds.
    int left = (max - 53 * perSecond) / perSecond;
    EXPECT_EQ(Cp1251("Прошло времени ") + SecondsToText(44 + 10) + Cp1251(" осталось ") + SecondsToText(left),
              tick.sb2);
    tick = at(55);
    EXPECT_NE(std::string::npos, tick.sb2.find(SecondsToText(left - 1))) << "the countdown runs down";
}

TEST(TransferProgress, CrawlingTransferKeepsTheCountdownInRange) {
    TTransferProgress p;
    p.OnTick(0, 0, 0);
    std::string first;
    for (long long t = 1; t <= 100 && first.empty(); ++t) {
        // One byte in a whole speed interval: about 5e-5 kB/s for two gigabytes left.
        TTransferProgress::Tick tick = p.OnTick(t <= 60 ? 1 : 2, 2000000000, t);
        if (tick.sb2.find(Cp1251(" осталось ")) != std::string::npos) first = tick.sb2;
    }
    // Two gigabytes at about one byte per interval is far more seconds than an int holds, and the
    // expected text is the one for INT_MAX.
    EXPECT_NE(std::string::npos, first.find(Cp1251(" осталось ") + SecondsToText(INT_MAX))) << first;
}

TEST(TransferProgress, PositionDropStartsANewTransfer) {
    TTransferProgress p;
    p.OnTick(0, 0, 0);
    for (long long t = 1; t <= 40; ++t) p.OnTick(static_cast<int>(t) * 100000, 1 << 30, t);
    TTransferProgress::Tick tick = p.OnTick(1024, 1 << 30, 41);
    EXPECT_FALSE(tick.idle);
    EXPECT_FALSE(tick.setSb2) << "a new transfer starts its own ten seconds";
    // 1 << 30 bytes is 1048576 kB, and the new position of 1024 bytes reads as 1 kB.
    EXPECT_EQ(Cp1251("Загружено 1 из 1048576 кбайт "), tick.sb1);
    for (long long t = 42; t <= 80; ++t) {
        tick = p.OnTick(1024 + static_cast<int>(t - 41) * 1024, 1 << 30, t);
        EXPECT_EQ(std::string::npos, tick.sb1.find('-')) << "never a negative speed";
    }
}

}  // namespace
