/*
 * Renders a finished session's TestPhoneResult as aligned lines of text. formatPhoneSummary()
 * appends line by line, leaving out the certificate, error reply and scenario lines when there is
 * nothing to show. It uses percentile() for the median ping time. Both work only on their
 * arguments and keep nothing between calls.
 */
#include "PhoneSummary.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace testphone {

// Nearest rank: the result is one of the values, never an average. For 4 values and 0.5 the rank
// is ceil(2.0) = 2, the second smallest; for 10 values and 0.99 it is ceil(9.9) = 10, the largest.
// The vector is taken by value because it gets sorted.
double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    size_t rank = static_cast<size_t>(std::ceil(fraction * static_cast<double>(values.size())));
    // A fraction of 0 gives rank 0, which would wrap around in the subtraction below.
    if (rank == 0) rank = 1;
    return values[std::min(rank, values.size()) - 1];
}

std::string formatPhoneSummary(const TestPhoneResult& r) {
    std::string out;
    char line[512];
    auto add = [&](const char* fmt, auto... args) {
        // Text beyond 511 characters is cut off. The arguments go through C varargs, so strings
        // must be passed as c_str().
        std::snprintf(line, sizeof(line), fmt, args...);
        out += line;
        out += '\n';
    };
    if (r.authStatus == 0) {
        add("authenticated:   yes, %s with %s", r.tlsVersion.c_str(), r.tlsCipher.c_str());
    } else if (r.authStatus != 1) {
        // Status 1 is treated as no answer yet, so only other non-zero values are shown as the
        // head unit's reply.
        add("authenticated:   no, head unit answered status %d", r.authStatus);
    } else {
        add("authenticated:   no%s", r.tlsDone ? " (phone finished TLS, no AUTH_COMPLETE)" : "");
    }
    if (!r.headUnitOrganisation.empty()) {
        add("head unit cert:  organisation \"%s\"", r.headUnitOrganisation.c_str());
    }
    std::string opened;
    // Builds a list such as "video sink, bluetooth (unanswered), radio (refused 2)".
    for (const PhoneChannel& c : r.channels) {
        if (!opened.empty()) opened += ", ";
        opened += serviceLabel(c.service);
        if (!c.answered) opened += " (unanswered)";
        else if (c.openStatus != 0) opened += " (refused " + std::to_string(c.openStatus) + ")";
    }
    add("services opened: %d of %zu%s%s", r.channelsOpened(), r.channels.size(),
        opened.empty() ? "" : ": ", opened.c_str());
    if (r.pingRoundTripsMs.empty()) {
        add("phone pings:     %d sent, none answered", r.pingsSent);
    } else {
        // min_element needs at least one value to point at, which the empty() test above ensures.
        const double best = *std::min_element(r.pingRoundTripsMs.begin(), r.pingRoundTripsMs.end());
        const double worst = *std::max_element(r.pingRoundTripsMs.begin(), r.pingRoundTripsMs.end());
        add("phone pings:     %d sent, %zu answered, round trip min %.2f / median %.2f / max %.2f ms",
            r.pingsSent, r.pingRoundTripsMs.size(), best, percentile(r.pingRoundTripsMs, 0.5),
            worst);
    }
    add("head unit pings: %d answered, %d left unanswered", r.headUnitPingsAnswered,
        r.headUnitPingsIgnored);
    if (r.unexpectedReplies + r.internalErrorReplies + r.framingErrorNotices > 0) {
        add("error replies:   %d unexpected (00 FF), %d internal (0F FF), %d framing (FF FF)",
            r.unexpectedReplies, r.internalErrorReplies, r.framingErrorNotices);
    }
    for (const std::string& s : r.handlerSummaries) add("scenario:        %s", s.c_str());
    add("ended:           %s%s%s (%.0f ms)", sessionEndName(r.end), r.endDetail.empty() ? "" : ": ",
        r.endDetail.c_str(), r.durationMs);
    return out;
}

}  // namespace testphone
