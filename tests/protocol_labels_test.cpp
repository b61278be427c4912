// The labels the host mixes into handshakes and key derivations come from the page's module; each
// has the length the phone expects.
#include <gtest/gtest.h>

#include <map>

#include "protocol_labels.h"

TEST(ProtocolLabels, EveryLabelHasItsLength) {
    const std::map<std::string_view, std::size_t> lengths = {
        {"VAULT_CHECK_TEXT", 25},       {"BACKUP_SEPARATOR", 1},         {"BACKUP_INFO_ENCRYPTION", 10},
        {"BACKUP_INFO_CHECK", 12},      {"BACKUP_CHECK_PREFIX", 13},     {"BACKUP_AAD_HEADER", 6},
        {"BACKUP_AAD_PIECE", 5},        {"BACKUP_AAD_END", 3},           {"TRANSFER_PROLOGUE_LABEL", 23},
        {"MATCHING_NUMBER_LABEL", 26},  {"DIRECT_SYNC_PROLOGUE_LABEL", 26}, {"DIRECT_SYNC_PROOF_LABEL", 32},
        {"SYNC_KEY_LABEL", 18},         {"SYNC_INFO_RECORD", 6},         {"SYNC_INFO_HASH", 4},
        {"SYNC_INFO_NAME", 4},          {"SYNC_INFO_ENVELOPE", 8},       {"SYNC_INFO_LINK", 4},
        {"SYNC_AAD_LABEL", 6},          {"SYNC_AAD_JOURNAL", 7},         {"SYNC_AAD_SNAPSHOT", 8},
        {"SYNC_AAD_DEVICE", 6},         {"SYNC_AAD_RECORD", 6},          {"CONFLICT_COPY_LABEL", 28},
    };
    std::size_t seen = 0;
    for (const auto& label : labels::kAll) {
        auto expected = lengths.find(label.name);
        ASSERT_NE(expected, lengths.end()) << label.name << " needs its length here";
        EXPECT_EQ(label.value.size(), expected->second) << label.name;
        ++seen;
    }
    EXPECT_EQ(seen, lengths.size()) << "a label listed here is gone from the page's module";
}

TEST(ProtocolLabels, TransferLabelsHaveTheirForm) {
    // The prologue label names the protocol and version in 22 characters and ends in "|".
    EXPECT_EQ(labels::kTransferPrologueLabel.back(), '|');
    EXPECT_EQ(labels::kTransferPrologueLabel.find('|'), 22u);
    EXPECT_NE(labels::kTransferPrologueLabel, labels::kDirectSyncPrologueLabel);
    EXPECT_TRUE(labels::kDirectSyncProofLabel.starts_with(labels::kDirectSyncPrologueLabel));
}
