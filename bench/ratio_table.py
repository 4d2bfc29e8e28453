"""The closing table the start-up benchmarks print: a measure's median beside its baseline's, and the
ratio of the two taken round by round (smallest and median), so that one slow round of either side does
not make the ratio."""

import statistics


def print_ratio_table(label_width, subject, baseline, rows):
    """rows: (label, subject values, baseline values), the values of one round at the same index."""
    print(f"{'':{label_width}} {subject + ' median':>13} {baseline + ' median':>13}"
          f" {'ratio min':>10} {'ratio median':>13}")
    for label, ours, theirs in rows:
        ratios = [a / b for a, b in zip(ours, theirs) if b > 0]
        ratio_text = (f"{min(ratios):10.2f} {statistics.median(ratios):13.2f}" if ratios
                      else f"{'-':>10} {'-':>13}")
        print(f"{label:{label_width}} {statistics.median(ours):13.1f} {statistics.median(theirs):13.1f}"
              f" {ratio_text}")
