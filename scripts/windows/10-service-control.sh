# The service layer against real services of Wine's service manager: a tiny service
# program registered twice (CourierProbe, and VARNAgent standing in for the agent).
# Sourced by scripts/windows-check.sh.
dir="$WINEPREFIX/drive_c/courier-probe"
mkdir -p "$dir"
cp "$BIN/service_probe.exe" "$BIN/service_check.exe" "$dir/"

# The probe holds each pending state this long (ms), so STARTING and STOPPING show.
quiet wine sc create CourierProbe binPath= 'C:\courier-probe\service_probe.exe 3000' \
    DisplayName= "Courier Probe Service" start= demand
quiet wine sc create VARNAgent binPath= 'C:\courier-probe\service_probe.exe 500' \
    DisplayName= "Courier Agent Probe" start= demand

# The program writes Windows line ends.
result=0
wine 'C:\courier-probe\service_check.exe' 'C:\courier-probe' 2>>"$WINELOG" | tr -d '\r' ||
    result=1

for name in CourierProbe VARNAgent; do
    wine sc stop "$name" >>"$WINELOG" 2>&1 || true
    quiet wine sc delete "$name"
done
return "$result"
