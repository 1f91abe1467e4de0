# Sourced by the server benchmarks.
#
# listening_url OUT ERR [TRIES]: prints the URL that a varnquery-serve started
# with --listen HOST:0 wrote to OUT, waiting up to TRIES x 50 ms (default
# 100); fails, with the server's standard error (ERR), where none comes.
listening_url() {
    local out=$1 err=$2 tries=${3:-100} url
    for _ in $(seq "$tries"); do
        url=$(sed -n 's/^Listening on \(http:[^ ]*\) .*/\1/p' "$out")
        if [ -n "$url" ]; then
            echo "$url"
            return 0
        fi
        sleep 0.05
    done
    echo "the server did not start:" >&2
    cat "$err" >&2
    return 1
}
