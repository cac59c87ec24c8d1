"""Lays out the installer package with scripts/pkg-layout and checks it as the Mac will see it:
exactly the expected paths with their modes, a launchd job that runs the installed program,
package scripts that name the same paths, and a distribution that declares both slices and
refuses a Mac older than the one the program is built for."""

import argparse
import filecmp
import os
import plistlib
import re
import shutil
import stat
import subprocess
import sys
import unittest
import xml.etree.ElementTree as ElementTree

PROGRAM_DIR = "Library/Application Support/Vexmo/bin"
PLIST = "Library/LaunchDaemons/com.vexmo.updater.plist"

EXPECTED_TREE = {
    "Library": ("dir", 0o755),
    "Library/Application Support": ("dir", 0o755),
    "Library/Application Support/Vexmo": ("dir", 0o755),
    PROGRAM_DIR: ("dir", 0o755),
    PROGRAM_DIR + "/vexmo-updater": ("file", 0o755),
    PROGRAM_DIR + "/vexmo-updater-uninstall": ("file", 0o755),
    "Library/LaunchDaemons": ("dir", 0o755),
    PLIST: ("file", 0o644),
}

EXPECTED_JOB = {
    "Label": "com.vexmo.updater",
    "ProgramArguments": ["/" + PROGRAM_DIR + "/vexmo-updater", "--daemon"],
    "RunAtLoad": True,
    "KeepAlive": True,
    "Umask": 18,
    "ProcessType": "Background",
}


def shell_assignments(path):
    """The NAME="value" lines at the top level of a generated shell script."""
    with open(path, encoding="utf-8") as script:
        return dict(re.findall(r'^(\w+)="([^"]*)"$', script.read(), re.MULTILINE))


class PackageLayout(unittest.TestCase):
    args = None

    @classmethod
    def setUpClass(cls):
        shutil.rmtree(cls.args.root, ignore_errors=True)
        subprocess.run([os.path.join(cls.args.source, "scripts/pkg-layout"), cls.args.build,
                        cls.args.root], check=True)

    def path(self, relative):
        return os.path.join(self.args.root, relative)

    def test_tree_holds_exactly_the_expected_paths_and_modes(self):
        found = {}
        for top, dirs, files in os.walk(self.args.root):
            for name in dirs + files:
                full = os.path.join(top, name)
                info = os.lstat(full)
                kind = ("dir" if stat.S_ISDIR(info.st_mode) else
                        "file" if stat.S_ISREG(info.st_mode) else "other")
                found[os.path.relpath(full, self.args.root)] = (kind, stat.S_IMODE(info.st_mode))
        self.assertEqual(found, EXPECTED_TREE)

    def test_packaged_program_is_the_built_one(self):
        self.assertTrue(filecmp.cmp(self.path(PROGRAM_DIR + "/vexmo-updater"),
                                    os.path.join(self.args.build, "vexmo-updater"),
                                    shallow=False))

    def test_launchd_job_runs_the_installed_program(self):
        with open(self.path(PLIST), "rb") as plist:
            job = plistlib.load(plist)
        self.assertEqual(job, EXPECTED_JOB)
        self.assertIs(type(job["Umask"]), int)
        program = job["ProgramArguments"][0]
        self.assertTrue(os.path.isfile(self.path(program.lstrip("/"))), program)

    def test_package_scripts_name_the_layout(self):
        for script in [self.path(PROGRAM_DIR + "/vexmo-updater-uninstall"),
                       os.path.join(self.args.build, "packaging/pkg-scripts/postinstall")]:
            with self.subTest(script=script):
                subprocess.run(["sh", "-n", script], check=True)
                self.assertEqual(stat.S_IMODE(os.stat(script).st_mode), 0o755)
                values = shell_assignments(script)
                self.assertEqual(values["label"], EXPECTED_JOB["Label"])
                self.assertEqual(values["plist"], "/" + PLIST)
        uninstall = shell_assignments(self.path(PROGRAM_DIR + "/vexmo-updater-uninstall"))
        self.assertEqual(uninstall["program_dir"], "/" + PROGRAM_DIR)
        self.assertEqual(uninstall["work_dir"], "/Library/Application Support/Vexmo/Updater")

    def test_distribution_declares_both_slices_and_installs_the_component(self):
        distribution = ElementTree.parse(
            os.path.join(self.args.build, "packaging/distribution.xml")).getroot()
        self.assertEqual(distribution.tag, "installer-gui-script")
        # Without both, macOS takes the package for Intel code and asks for Rosetta on Apple
        # silicon.
        self.assertEqual(distribution.find("options").get("hostArchitectures"), "x86_64,arm64")
        label = EXPECTED_JOB["Label"]
        self.assertEqual([ref.get("id") for ref in distribution.iter("pkg-ref")], [label, label])
        component = distribution.find("pkg-ref[@onConclusion]")
        self.assertEqual(component.text, "component.pkg")
        outline = [line.get("choice") for line in distribution.find("choices-outline").iter("line")]
        choices = {choice.get("id"): choice for choice in distribution.iter("choice")}
        self.assertEqual(set(outline), set(choices))
        self.assertEqual(choices[label].find("pkg-ref").get("id"), label)

    def test_distribution_refuses_a_mac_older_than_the_build_is_for(self):
        with open(os.path.join(self.args.source, "packaging/macos-deployment-target"),
                  encoding="utf-8") as lines:
            minimum = next(line.strip() for line in lines if re.fullmatch(r"[0-9.]+\n?", line))
        with open(os.path.join(self.args.build, "CMakeCache.txt"), encoding="utf-8") as cache:
            self.assertIn("CMAKE_OSX_DEPLOYMENT_TARGET:STRING=" + minimum + "\n", cache.read())
        distribution = ElementTree.parse(
            os.path.join(self.args.build, "packaging/distribution.xml")).getroot()
        self.assertEqual(
            distribution.find("volume-check/allowed-os-versions/os-version").get("min"), minimum)
        # The check that names the version to whoever installs, on the system that runs.
        check = distribution.find("installation-check").get("script")
        script = distribution.find("script").text
        self.assertIn("function " + check.split("(")[0] + "()", script)
        self.assertIn("compareVersions(system.version.ProductVersion, '" + minimum + "') < 0",
                      script)
        self.assertIn("vexmo-updater needs macOS " + minimum + " or later", script)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--root", required=True)
    PackageLayout.args, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
