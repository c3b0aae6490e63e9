// The login page: the password goes through the relay, which keeps the session in an HttpOnly
// cookie; then back to the main page.
import { pageData, submitLogin } from "/static/js/common.js";

const data = pageData();
document.getElementById("wifi-hint").hidden = data.nowifi !== false;

const form = document.getElementById("login-form");
form.addEventListener("submit", async (event) => {
  event.preventDefault();
  if (await submitLogin(form, document.getElementById("login-message"))) location.href = "/";
});
