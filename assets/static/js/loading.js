// Shown while the service starts: asks "/ready" every second and loads the page that was
// asked for once the service is ready.
async function check() {
  try {
    const response = await fetch("/ready", { cache: "no-store" });
    if (response.ok) {
      location.reload();
      return;
    }
  } catch (e) {
    // Not reachable yet: ask again.
  }
  setTimeout(check, 1000);
}

setTimeout(check, 1000);
