// Shows that the host answers: one call to the app plug-in.
const handler = window.webkit?.messageHandlers?.quorvalune;
const status = document.getElementById("host-status");
if (handler && status) {
  handler
    .postMessage(JSON.stringify({ cmd: "plugin:app|version", args: {} }))
    .then((text) => {
      const answer = JSON.parse(text);
      status.textContent = answer.ok ? `Host ${answer.value} is running.` : `Host error: ${answer.error}`;
    });
}
