# Verdict lines for the shell-driven tests: `check DESCRIPTION COMMAND...` runs the command and
# prints "ok - " or "FAIL - " with the description, counting both in $passed and $failed.
passed=0
failed=0
check() {
    local what=$1
    shift
    if "$@"; then
        echo "ok - $what"
        passed=$((passed + 1))
    else
        echo "FAIL - $what"
        failed=$((failed + 1))
    fi
}
