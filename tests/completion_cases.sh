# The cases every completion test runs: the line before the cursor and the
# words that must be offered, in order; a third field where fish differs:
# it offers the words of another case when none matches in case (its own
# matching, as for every command).  Sourced by the completions' tests.
# shellcheck shell=bash disable=SC2034 # used by the sourcing test
cases=(
    "vorkelin st|start stop"
    "vorkelin s|start stop"
    "vorkelin |start stop"
    "vorkelin sta|start"
    "vorkelin stop|stop"
    "vorkelin start|start"
    "vorkelin St||start stop"
    "vorkelin x|"
    "vorkelin start |"
    "vorkelin start st|"
    "vorkelin stop s|"
)
