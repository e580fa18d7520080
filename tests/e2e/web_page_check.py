"""Opens the clip table page of a running mount in headless Chromium, the way a
user would: waits for the delayed rows, presses "Load", changes settings on the
page. Prints what it saw, one tab-separated line per thing:
  row CLASS CELL...    every table row after the header, cells as shown
  image SRC WIDTH NATURAL_WIDTH NATURAL_HEIGHT
  load_hidden 0|1
  status TEXT          the page's answer to each setting changed

usage: web_page_check.py URL SCREENSHOT SETTING=VALUE...
Run with Debian's python3 (python3-selenium, chromium, chromium-driver).
"""
import os
import shutil
import sys
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select

LIMIT_S = 30


def wait_for(what, check):
    end = time.monotonic() + LIMIT_S
    while time.monotonic() < end:
        value = check()
        if value:
            return value
        time.sleep(0.05)
    raise SystemExit("timed out waiting for " + what)


def browser(profile):
    opts = webdriver.ChromeOptions()
    opts.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    for flag in ("--headless=new", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--window-size=1400,900", "--user-data-dir=" + profile):
        opts.add_argument(flag)
    # Chromium refuses to start as root with its sandbox; users are not root.
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        opts.add_argument("--no-sandbox")
    driver_path = shutil.which("chromedriver") or "/usr/bin/chromedriver"
    return webdriver.Chrome(service=Service(driver_path), options=opts)


def change_setting(driver, key, value):
    driver.execute_script("$('#status').text('')")
    el = driver.find_element(By.CSS_SELECTOR, "[data-key=%s]" % key)
    if el.tag_name == "select":
        Select(el).select_by_value(value)
    elif el.get_attribute("type") == "checkbox":
        if el.is_selected() != (value != "0"):
            el.click()
    else:
        el.clear()
        el.send_keys(value)
        el.send_keys("\t")  # the change event comes when the field is left
    return wait_for("saving " + key, lambda: driver.find_element(By.ID, "status").text)


def main():
    url, screenshot, changes = sys.argv[1], sys.argv[2], sys.argv[3:]
    profile = tempfile.mkdtemp(prefix="corvex-chromium-")
    driver = browser(profile)
    try:
        driver.get(url)
        wait_for("the delayed rows", lambda: driver.execute_script(
            "return window.jQuery && $('tr[delayedsrc]').length === 0"))
        rows = driver.execute_script(
            "return $('table tr').slice(1).map(function () {"
            "  return [[this.className, $(this).children('td').map(function () { return $(this).text(); }).get()]];"
            "}).get();")
        load = driver.find_element(By.CSS_SELECTOR, "input[value=Load]")
        load.click()
        images = wait_for("the previews", lambda: driver.execute_script(
            "var imgs = $('img').get();"
            "if (!imgs.every(function (i) { return i.complete && i.naturalWidth > 0; })) return null;"
            "return imgs.map(function (i) {"
            "  return [i.getAttribute('src'), i.getAttribute('width'), i.naturalWidth, i.naturalHeight]; });"))
        load_hidden = not load.is_displayed()
        driver.save_screenshot(screenshot)
        statuses = []
        for change in changes:
            key, value = change.split("=", 1)
            statuses.append(change_setting(driver, key, value))
        out = [["row", cls] + cells for cls, cells in rows]
        out += [["image"] + [str(v) for v in img] for img in images]
        out.append(["load_hidden", "1" if load_hidden else "0"])
        out += [["status", s] for s in statuses]
        for line in out:
            print("\t".join(line))
    finally:
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    main()
