# Helpers the Windows stages share (sourced by a stage; not a stage itself): asking Wine's
# service manager about a service, and laying out the product as its installer does.
# Needs WINEPREFIX, WINELOG, BIN and the function `quiet` of scripts/windows-check.sh.

state() {  # NAME -> the number of the STATE line of `sc query` (1 stopped, 4 running)
    wine sc query "$1" 2>>"$WINELOG" | tr -d '\r' | awk '/STATE/ {print $3; exit}'
}
wait_state() {  # NAME STATE SECONDS: polls twice a second until the state is reached
    local i
    for ((i = 0; i < $3 * 2; i++)); do
        [ "$(state "$1")" = "$2" ] && return 0
        sleep 0.5
    done
    return 1
}
exit_codes() {  # NAME -> "WIN32 SERVICE" exit codes of sc query
    wine sc query "$1" 2>>"$WINELOG" | tr -d '\r' |
        awk '/WIN32_EXIT_CODE/ {w=$3} /SERVICE_EXIT_CODE/ {s=$3} END {print w, s}'
}
wait_codes() {  # NAME CODES SECONDS
    local i
    for ((i = 0; i < $3 * 2; i++)); do
        [ "$(exit_codes "$1")" = "$2" ] && return 0
        sleep 0.5
    done
    return 1
}
wait_for() {  # SECONDS COMMAND...: runs COMMAND ten times a second until it succeeds
    local limit=$1 i
    shift
    for ((i = 0; i < limit * 10; i++)); do
        "$@" && return 0
        sleep 0.1
    done
    "$@"
}

# The product's folders in the prefix, as Unix paths.
product_install="$WINEPREFIX/drive_c/Program Files/Talvero"
product_data="$WINEPREFIX/drive_c/ProgramData/Talvero/Agent"

# install_product CA_BUNDLE: the layout of the installer (docs/deploy.md):
# C:\Program Files\Talvero\ca-bundle.crt, agent\sqlcourier.exe + VERSION_agent,
# monitor\courierwatch.exe + VERSION_monitor, and the data folder
# C:\ProgramData\Talvero\Agent (config.ini is the caller's).
install_product() {
    mkdir -p "$product_install/agent" "$product_install/monitor" "$product_data"
    # Wine gives a service %ALLUSERSPROFILE% = C:\users\Public where a console program
    # (and every service on Windows) sees C:\ProgramData: the link makes both names
    # reach the one data folder.
    mkdir -p "$WINEPREFIX/drive_c/users/Public"
    ln -sfn ../../ProgramData/Talvero "$WINEPREFIX/drive_c/users/Public/Talvero"
    cp "$BIN/sqlcourier.exe" "$product_install/agent/"
    cp "$BIN/courierwatch.exe" "$product_install/monitor/"
    echo "1.0.0" >"$product_install/agent/VERSION_agent"
    echo "1.0.0" >"$product_install/monitor/VERSION_monitor"
    cp "$1" "$product_install/ca-bundle.crt"
}

# The sc lines of docs/deploy.md (start= demand here: the stages start them themselves).
create_services() {
    quiet wine sc create VARNAgent binPath= '"C:\Program Files\Talvero\agent\sqlcourier.exe"' \
        start= demand DisplayName= "Talvero SQL Courier Agent"
    quiet wine sc create VARNMonitor binPath= '"C:\Program Files\Talvero\monitor\courierwatch.exe"' \
        start= demand DisplayName= "Talvero SQL Courier Monitor"
    quiet wine sc failure VARNAgent reset= 86400 actions= restart/60000/restart/60000/restart/60000
}

# Stops and deletes both services and removes the installation, leaving the prefix as
# it was before install_product.
remove_product() {
    local name
    for name in VARNMonitor VARNAgent; do
        wine sc stop "$name" >>"$WINELOG" 2>&1 || true
        wait_state "$name" 1 10 || true
        wine sc delete "$name" >>"$WINELOG" 2>&1 || true
    done
    rm -rf "$product_install" "$WINEPREFIX/drive_c/ProgramData/Talvero" \
        "$WINEPREFIX/drive_c/users/Public/Talvero"
}
