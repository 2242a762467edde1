// Checks a tree's Android.bp through Soong's own module code, so that the
// device build's mistakes show up here in Soong's own words rather than on a
// platform engineer's machine.
//
// It runs the file the way Soong's tests run theirs: a TestContext with the
// cc, prebuilt_etc and genrule module types and the neverallow rules, arm64
// and arm device targets, BOARD_VNDK_VERSION=current, and liblog and
// libcutils declared as vendor-available stand-ins. The harness's file
// system lists the tree's files and the harness is told that other paths do
// not exist, so a missing source or init_rc file is an error too. The file
// is parsed, its dependencies resolved and its build actions generated.
// One rule is added to Soong's: a srcs wildcard must match some file.
//
// Written against Soong's test API of late 2020 (Debian's
// golang-android-soong-dev, Android 11's build/soong).
//
// usage: check_bp TREE    (exit 0: passed, 1: Soong's errors, 2: no tree)
package main

import (
	"fmt"
	"io/ioutil"
	"os"
	"path/filepath"
	"reflect"
	"strings"
	"unsafe"

	"android/soong/android"
	"android/soong/cc"
	"android/soong/etc"
	"android/soong/genrule"

	"github.com/google/blueprint/proptools"
)

// What the platform gives a vendor module to link against.
const platformLibraries = `
cc_library {
	name: "liblog",
	vendor_available: true,
	system_shared_libs: [],
	stl: "none",
	nocrt: true,
}

cc_library {
	name: "libcutils",
	vendor_available: true,
	vndk: {
		enabled: true,
	},
	system_shared_libs: [],
	stl: "none",
	nocrt: true,
}
`

// Files that the harness's own libc, crt and NDK stand-in modules name.
var harnessFiles = []string{
	"libc.map.txt",
	"libm.map.txt",
	"libdl.map.txt",
	"prebuilts/ndk/current/sources/cxx-stl/llvm-libc++/libs/placeholder",
}

// The tree's file names; only their existence matters to the harness.
// Build and VCS directories at the top are left out.
func treeFiles(tree string) (map[string][]byte, error) {
	files := map[string][]byte{}
	err := filepath.Walk(tree, func(path string, info os.FileInfo, err error) error {
		if err != nil {
			return err
		}
		rel, _ := filepath.Rel(tree, path)
		if info.IsDir() {
			if rel == ".git" || rel == "build" {
				return filepath.SkipDir
			}
			return nil
		}
		files[rel] = nil
		return nil
	})
	return files, err
}

// The harness lets every path exist unless told otherwise, and this Soong
// has no setter for that; its own tests in package android set the field.
func requireExistingPaths(config android.Config) {
	inner := reflect.ValueOf(config).Field(0).Elem()
	field := inner.FieldByName("testAllowNonExistentPaths")
	if !field.IsValid() || field.Kind() != reflect.Bool {
		fail(fmt.Errorf("this Soong's config has no testAllowNonExistentPaths; port check_bp to its test API"))
	}
	reflect.NewAt(field.Type(), unsafe.Pointer(field.UnsafeAddr())).Elem().SetBool(false)
}

// Soong accepts a wildcard that matches nothing and builds on without those
// sources, so a moved source directory would show only when linking fails.
// This rule is check_bp's own; the harness's other globs name single files.
func emptyGlobs(ctx *android.TestContext) []error {
	var errs []error
	for _, glob := range ctx.Globs() {
		if strings.ContainsAny(glob.Pattern, "*?[") && len(glob.Files) == 0 {
			errs = append(errs, fmt.Errorf("%q matches no file (Soong would build on without it)", glob.Pattern))
		}
	}
	return errs
}

func report(stage string, errs []error) bool {
	for _, err := range errs {
		fmt.Printf("%s: %s\n", stage, err)
	}
	return len(errs) > 0
}

func fail(err error) {
	fmt.Fprintln(os.Stderr, "check_bp:", err)
	os.Exit(2)
}

func main() {
	if len(os.Args) != 2 {
		fmt.Fprintln(os.Stderr, "usage: check_bp TREE")
		os.Exit(2)
	}
	os.Exit(check(os.Args[1]))
}

// Returns the exit status, so that the deferred removal runs first.
func check(tree string) int {
	bp, err := ioutil.ReadFile(filepath.Join(tree, "Android.bp"))
	if err != nil {
		fail(err)
	}
	files, err := treeFiles(tree)
	if err != nil {
		fail(err)
	}
	delete(files, "Android.bp") // the harness writes it from bp below
	for _, path := range harnessFiles {
		files[path] = nil
	}
	buildDir, err := ioutil.TempDir("", "check_bp")
	if err != nil {
		fail(err)
	}
	defer os.RemoveAll(buildDir)

	config := cc.TestConfig(buildDir, android.Android, nil, string(bp)+platformLibraries, files)
	config.TestProductVariables.DeviceVndkVersion = proptools.StringPtr("current")
	config.TestProductVariables.Platform_vndk_version = proptools.StringPtr("VER")
	requireExistingPaths(config)

	ctx := cc.CreateTestContext()
	ctx.RegisterModuleType("prebuilt_etc", etc.PrebuiltEtcFactory)
	ctx.RegisterModuleType("genrule", genrule.GenRuleFactory)
	ctx.PostDepsMutators(android.RegisterNeverallowMutator)
	ctx.Register(config)

	_, errs := ctx.ParseFileList(".", []string{"Android.bp"})
	if report("parse", errs) {
		return 1
	}
	_, errs = ctx.PrepareBuildActions(config)
	if report("build actions", errs) {
		return 1
	}
	if report("glob", emptyGlobs(ctx)) {
		return 1
	}
	fmt.Println("Android.bp: parsed, dependencies resolved, build actions generated")
	return 0
}
