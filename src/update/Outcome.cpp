/*
 * Answers lookups in both directions from one constant table, scanning it from the top. Several
 * outcomes share an exit code, so only the name leads back to a single outcome. The names are
 * string literals, so the returned views stay valid for the life of the process.
 */
#include "update/Outcome.h"

#include <array>

namespace {

struct OutcomeRow {
    Outcome outcome;
    std::string_view name;
    int exit;
};

// The one table of outcome names and their exit codes.
constexpr std::array kOutcomes{
    OutcomeRow{Outcome::Found, "found", kExitOk},
    OutcomeRow{Outcome::Updated, "updated", kExitOk},
    OutcomeRow{Outcome::AlreadyCurrent, "already-current", kExitOk},
    OutcomeRow{Outcome::Declined, "declined", kExitRefused},
    OutcomeRow{Outcome::TooOld, "too-old", kExitRefused},
    OutcomeRow{Outcome::TestImage, "test-image", kExitRefused},
    OutcomeRow{Outcome::TryAgain, "try-again", kExitTryAgain},
    OutcomeRow{Outcome::TransferError, "transfer-error", kExitTransferError},
    OutcomeRow{Outcome::NoPrinter, "no-printer", kExitNoPrinter},
    OutcomeRow{Outcome::PortError, "port-error", kExitNoPrinter},
    OutcomeRow{Outcome::NoDevice, "no-device", kExitNoPrinter},
    OutcomeRow{Outcome::Crashed, "crashed", kExitInternal},
    OutcomeRow{Outcome::Stopped, "stopped", kExitRefused},
};

// TooOld, for example, finds the row with "too-old" and exit code 4.
const OutcomeRow& RowOf(Outcome outcome) {
    for (const OutcomeRow& row : kOutcomes)
        if (row.outcome == outcome)
            return row;
    // A value with no row gets the last one, now Stopped, so the table's order matters: a row
    // added at the end becomes the fallback.
    return kOutcomes.back();
}

} // namespace

int ExitCodeOf(Outcome outcome) {
    return RowOf(outcome).exit;
}

std::string_view OutcomeName(Outcome outcome) {
    return RowOf(outcome).name;
}

// The match is exact, including case: "Updated" gives an empty result.
std::optional<Outcome> OutcomeNamed(std::string_view name) {
    for (const OutcomeRow& row : kOutcomes)
        if (row.name == name)
            return row.outcome;
    return std::nullopt;
}
